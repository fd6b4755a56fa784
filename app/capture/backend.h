// The seam between capture's core and a platform's audio system: one
// backend a file, each with one table of its operations, as cubeb has them.
// The core asks each backend built in, in order, whether it can serve here,
// and uses the first that can (backends.cpp); `started` names it.
//
// A backend's source records the system's sound into shared.system, its mic
// the default input into shared.mic; each is opened once, built and torn
// down as often as the supervisor decides, and closed once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/capture/capture.h"

// What a backend's source and mic are: each backend derives its own from
// these, and only its own operations look inside.
struct Source {};
struct MicSource {};

struct SourceNews {
    Rebuild rebuild = Rebuild::none;  // a sign that the build is gone or stuck
    bool outputChanged = false;       // the default output is another device
    std::vector<std::string> warnings;
};

struct MicNews {
    Rebuild rebuild = Rebuild::none;  // defaultInput: another input is the default; or gone, stalled
    bool none = false;                // no default input now
    std::vector<std::string> warnings;
};

// The system's sound.
struct SourceOps {
    // The source and its system-wide listeners, nothing built yet.
    std::shared_ptr<Source> (*open)(Shared& shared);
    // Builds what the source records through, reads its format into
    // shared.system.sourceRate, and starts it delivering as `generation`;
    // the reply's error when it cannot, with nothing left made. Warnings go
    // to `news`.
    std::optional<std::string> (*build)(Source& source, uint32_t generation, SourceNews& news);
    void (*tearDown)(Source& source);
    // What the source's notifications and its once-a-second checks found.
    SourceNews (*service)(Source& source);
    // Whether a process that the source hears reports output.
    bool (*hearsSomething)(Source& source);
    void (*close)(Source& source);
};

// The mic beside it (capture --mic): the default input, built and torn down
// apart from the system's sound.
struct MicOps {
    std::shared_ptr<MicSource> (*open)(Shared& shared, Source& source);
    // Builds the mic on the default input as `generation`: "no default
    // input" when there is none, the reply's error when it cannot start.
    std::optional<std::string> (*build)(MicSource& mic, uint32_t generation);
    void (*tearDown)(MicSource& mic);
    MicNews (*service)(MicSource& mic);
    void (*close)(MicSource& mic);
};

struct Backend {
    const char* name;  // as `started` gives it: coreaudio, simulated, pulse
    // Whether it can serve here: nothing when it can, else why not.
    std::optional<std::string> (*unavailable)();
    // The audio clock in nanoseconds, the one its time stamps keep.
    uint64_t (*clockNanos)();
    const SourceOps* source;
    const MicOps* mic;
    // The error that ends a run when no rebuild has worked for 30 s.
    const char* lostForGood;
    // What exact zeros from the very start most likely mean here, for a
    // warning beside `silent`; empty when nothing in particular.
    const char* silentFromStart;
    // How long the main thread may wait for a wake when nothing is pending.
    // A backend whose every change wakes it (the Linux servers' notices)
    // waits longer; one whose listeners are only looked at on the main
    // thread's turns waits a tenth of a second.
    uint32_t idleTurnMs = 100;
    // The audio a part gathers before it wakes the writer, after its first
    // buffer: how late the stream may reach its reader, against a wake of
    // the writer's that costs two switches of thread.
    uint32_t writerWakeMs = 20;
    // Whether the thread that delivers its buffers may make the writer's
    // passes itself, where it is woken anyway: never a real-time thread.
    bool writesOnDelivery = false;
};

// What a Linux backend says when it cannot serve because its server does
// not answer, or its library cannot be loaded.
inline constexpr const char* kNoServer = "no audio server: neither PipeWire nor PulseAudio answered";
// The Linux backends' idle turn: their server's notices wake the main
// thread, so it only has the stall and silence watches to keep. Their
// writer wakes every 100 ms of audio, not every 20 ms fragment: the cost
// of a recorder that runs all day beside a server's own thread.
inline constexpr uint32_t kServerIdleTurnMs = 500;
inline constexpr uint32_t kServerWriterWakeMs = 100;
inline constexpr const char* kNoServerLibrary =
    "no audio server library: neither libpipewire-0.3.so.0 nor libpulse.so.0 could be loaded";

// The first backend built in that can serve, or the reply's error when none
// can: kNoServer where any backend found no server, else the last one's
// reason. A backend whose table lacks an operation is passed over.
struct Chosen {
    const Backend* backend = nullptr;
    std::string unavailable;
};
Chosen chooseBackend();
