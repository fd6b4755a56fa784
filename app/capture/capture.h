// What capture's threads share. The pipeline runs source → ring → writer
// (converter, aligner) → stream or WAV, with the supervisor beside it:
// a backend's real-time thread copies each buffer into its part's ring
// (ring.h, deliverFrames) and wakes the writer (libpulse's thread, which is
// not a real-time one, makes the writer's pass itself); the writer converts
// (convert.h), places the mic (align.h), writes standard output or the WAV
// file (wav.h) and places the events that have a stream position; the main
// thread watches signals, standard input, the backend's news and the clock,
// and does what the supervisor's rules decide (supervisor.h) through the
// backend's table (backend.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "app/capture/options.h"
#include "app/capture/ring.h"
#include "audio/wakeup.h"

// Why a source is built again, by precedence: where several signs come
// together, the highest names the rebuild.
// formatChanged: the mic's device changed its channels, which a new IO follows.
enum class Rebuild { none, formatChanged, defaultOutput, defaultInput, stalled, deviceGone, serviceRestarted };
const char* rebuildName(Rebuild reason);

struct WavFile;
struct WriterState;

// What the threads share.
struct Shared {
    Options options;
    const char* backendName = "";          // the backend that records, as `started` names it
    uint64_t writerWakeNs = 20000000;      // the audio a part gathers before it wakes the writer
    bool writesOnDelivery = false;         // the backend's thread is not real-time: it may write itself
    Part system, mic;
    Wakeup writerWake;                     // a chunk came, or the writer is told something
    int wake[2] = {-1, -1};                // a byte wakes the main thread (POSIX: platform.h)
    std::atomic<uint32_t> micChannels{0};  // the mic's channels, as last read
    std::atomic<uint64_t> micDelayFrames{0};  // the input delays taken off the mic's stamps, at its rate
    std::atomic<int64_t> outputDelayFrames{-1};  // the output's delays, where read (not applied); -1: not read
    std::atomic<bool> micAbsent{false};    // no input to record: the mic part is silence
    std::atomic<bool> ending{false};       // the run stops: a source hands on all it holds
    std::atomic<bool> writerStop{false};   // drain the ring, then end
    std::atomic<bool> writerGiveUp{false}; // end now, a reader that does not read notwithstanding
    std::atomic<bool> stdoutClosed{false}; // its reader went away
    std::atomic<int> writeError{0};        // a write to standard output or the file failed: the system's reason
    std::atomic<bool> writerDone{false};
    WavFile* wav = nullptr;                // the file the stream goes to, or standard output
    std::atomic<bool> durationReached{false};
    std::atomic<bool> wavFull{false};
    std::atomic<bool> started{false};      // the first chunk has come
    std::atomic<uint64_t> bytesOut{0};     // bytes on standard output
    std::mutex writerMutex;                // one pass of the writer's at a time, on whichever thread
    WriterState* writer = nullptr;         // the writer's own, while its thread runs

    std::mutex mutex;                      // guards what follows
    std::map<uint32_t, Rebuild> rebuilds;  // why each build after the first was made
    std::map<uint32_t, Rebuild> micRebuilds;  // and each of the mic's
    std::vector<std::string> events;       // lines the writer placed, for the main thread to write
    // The run of exact zeros the source hands over now: where it began and
    // how much audio it holds.
    bool zeros = false;
    uint64_t zerosSinceNs = 0, zerosFrame = 0, zerosNs = 0;
};

// Copies one buffer into the part's ring and wakes the writer: real-time
// safe, no allocation, no lock, except where the backend writes on
// delivery (writesOnDelivery): then it may make the writer's pass itself. `planes` buffers of `channels[i]`
// interleaved channels each, `frames` frames long, the first heard at
// `hostNs` and counted by the device as `sampleTime`.
void deliverFrames(Shared& shared, Part& part, uint32_t generation, const float* const* planes, const uint32_t* channels,
                   uint32_t planeCount, size_t frames, uint64_t hostNs, uint64_t sampleTime);

void wakeMain(Shared& shared);
// Marks the calling thread, while it lives, as the one whose deliveries may
// make the writer's pass where the backend writes on delivery: libpulse's
// read callback. Deliveries elsewhere (the main thread's, as a source is
// torn down) wake the writer thread.
struct DeliveringHere {
    DeliveringHere();
    ~DeliveringHere();
    DeliveringHere(const DeliveringHere&) = delete;
    DeliveringHere& operator=(const DeliveringHere&) = delete;
};

// Queues an event line for the main thread to write.
void queueEvent(Shared& shared, std::string line);

// The writer thread: whole frames from the ring to standard output, in the
// chosen format, and the events placed in the stream.
void writerLoop(Shared* shared);
// The error that ends a run whose write failed (writeError): what it wrote
// to, and the system's reason.
std::string writeFailure(const Shared& shared);

