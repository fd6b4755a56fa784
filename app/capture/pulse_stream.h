// One record stream on the PulseAudio backend's connection, and when each
// of its frames was in the air: a sink's monitor (whole, or one sink
// input's) for the system's part, or a source for the mic.
//
// A frame is placed by the stream's latency as the server reports it
// (pa_stream_get_latency, interpolated between the server's updates): the
// next frame to be read was in the air that long before now. A monitor
// hands the mix over before the sink plays it, so its latency is negative
// and its frames go later by the sink's delay; a source's data comes after
// the mic heard it, so its frames go earlier by the source's delay. The
// latency is read every 100 ms, and on a fragment that comes after a pause;
// the placement of frame 0 is smoothed over those readings. A jump of more
// than kJumpNs forward is time in which the stream gave nothing (a
// suspended sink): counted as a hole, which its owner reports as a gap.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/capture/pulse_connection.h"

struct Recording;

// Hands on `frames` frames of a stream, the first counted as `sampleTime`
// (holes included) and in the air at `airNs` on the monotonic clock;
// `samples` nullptr is a hole the server reported.
using Deliver = void (*)(void* to, Recording& recording, const float* samples, size_t frames, uint64_t sampleTime,
                         uint64_t airNs);

struct Recording {
    PulseConnection* connection = nullptr;
    pa_stream* stream = nullptr;
    std::string device;                 // the source it records: a sink's monitor, or the mic
    pa_sample_spec sampleFormat{};      // its rate and channels; samples are always float
    pa_channel_map map{};
    uint32_t input = PA_INVALID_INDEX;  // the sink input it follows; none: all of its source
    std::atomic<uint32_t>* news = nullptr;  // where its end is noted, as `goneBits`
    uint32_t goneBits = kNewsGone;
    Deliver deliver = nullptr;
    void* to = nullptr;

    bool placed = false;
    std::vector<float> held;   // its first frames, until its latency is known
    uint64_t heldSinceNs = 0;
    uint64_t frames = 0;       // frames since its first, holes included
    int64_t originNs = 0;      // when its frame 0 was in the air, smoothed
    int64_t latencyNs = 0;     // as last reported: negative for a monitor
    uint64_t cameNs = 0;       // when its last fragment came, and its frames
    uint64_t cameFrames = 0;
    uint64_t readNs = 0;       // when its latency was last read
    bool suspendedSeen = false;  // its device was suspended since it began, or since this was cleared
};

// Connects it (the lock held) in float at its source's rate and channels,
// a fragment of 20 ms, and waits until it records; the server's error when
// it cannot, with nothing left made.
std::optional<int> startRecording(Recording& recording);
void endRecording(Recording& recording);
bool isRecording(const Recording& recording);
