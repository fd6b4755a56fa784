// The first step of the pipeline (source → ring → writer → stream or WAV):
// each part's ring, into which a source's real-time thread copies what it
// is handed, and from which the writer takes it; neither waits for the
// other.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

// What a chunk in the ring starts with; its samples, interleaved, follow.
struct ChunkHeader {
    uint32_t frames = 0;
    uint32_t channels = 0;
    uint32_t generation = 0;  // the build that delivered it
    uint32_t rate = 0;        // the source's rate when it was delivered
    uint32_t deviceRate = 0;  // the device's own, where the server converted it to `rate`; 0: `rate`
    uint32_t deviceChannels = 0;  // the device's own, where the server mixed them to `channels`; 0: `channels`
    uint64_t hostNs = 0;      // when its first frame was heard
    uint64_t sampleTime = 0;  // the device's count of its first frame, frames lost in a stall or a hole counted too
    uint64_t droppedBefore = 0;  // source frames that did not fit in the ring just before it
};

// A single-producer, single-consumer ring of chunks: the real-time thread
// pushes, the writer pops, neither waits for the other.
struct Ring {
    std::vector<unsigned char> bytes;
    std::atomic<size_t> head{0};  // written, in bytes
    std::atomic<size_t> tail{0};  // read
};

// One part of the stream as its source's real-time thread hands it over:
// the system's sound, or the mic's.
struct Part {
    Ring ring;
    std::atomic<uint32_t> sourceRate{0};   // the source's rate, as last read
    std::atomic<uint32_t> deviceRate{0};   // the device's, where the server converts it to sourceRate; 0: the same
    std::atomic<uint32_t> deviceChannels{0};  // the device's, where the server mixes them; 0: as delivered
    std::atomic<uint64_t> calls{0};        // buffers delivered, pushed or not
    std::atomic<uint64_t> lastBufferNs{0}; // the audio time the last buffer held
    std::atomic<uint64_t> lastHeardNs{0};  // when the last buffer's first frame was heard
    std::atomic<uint64_t> pendingDropped{0};  // source frames lost since the last chunk that fit
    std::atomic<uint64_t> unsignalledNs{0};   // audio time pushed since the writer was last woken
    std::atomic<uint32_t> wokenFor{UINT32_MAX};  // the build whose first buffer woke the writer
};
