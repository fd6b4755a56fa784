// capture's supervisor: the main thread's rules, beside the pipeline
// (source → ring → writer → stream or WAV). Each rule reads what it needs
// of one turn of the main loop and says what it decides; its state is its
// own named fields. The loop (core.cpp) does what they decide, through the
// backend, so that every rule here runs, and is tested, without a source.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/capture/capture.h"

using WallClock = std::chrono::steady_clock;

inline constexpr uint64_t kMs = 1000000;                 // nanoseconds
inline constexpr uint64_t kSettleNs = 100 * kMs;         // signs that come together make one rebuild
inline constexpr uint64_t kFirstRetryNs = 100 * kMs;
inline constexpr uint64_t kLongestRetryNs = 5000 * kMs;
inline constexpr uint64_t kGiveUpNs = 30000 * kMs;
inline constexpr uint64_t kSilentNs = 3000 * kMs;
inline constexpr uint64_t kStallNs = 1000 * kMs;         // or ten buffers, whichever is longer
inline constexpr uint64_t kFirstBufferNs = 3000 * kMs;   // a new build's first buffer: a server may hand over a long block first
inline constexpr std::chrono::milliseconds kStallWallMin{200};
inline constexpr uint64_t kQuietAfterSwitchNs = 2000 * kMs;  // zeros after a switch of output that mean the tap went deaf
inline constexpr uint64_t kQuietStartsWithinNs = 1000 * kMs;
inline constexpr uint64_t kMicRetryNs = 1000 * kMs;

// Stop: what ends the run, by precedence: an error over a stop; among
// stops, standard output closed, then the duration, a signal, the end of
// standard input.
struct StopSigns {
    bool stdinEnded = false, signalled = false, durationReached = false, wavFull = false, stdoutClosed = false;
    std::string writeFailure;  // a write that failed, in the system's words; empty: none
};
struct Stop {
    std::string reason;  // signal, stdin, stdout, duration
    std::string error;   // or an error, which ends the run with exit 1
};
std::optional<Stop> stopRule(const StopSigns& signs);

// What a part's real-time thread has shown so far.
struct Progress {
    uint64_t calls = 0;         // buffers delivered
    uint64_t lastHeardNs = 0;   // when the last one's first frame was heard
    uint64_t lastBufferNs = 0;  // the audio time it held
};

// The stall watch of one part: frames keep coming, or the IO is stuck. A
// second of the audio clock, or ten buffers, without one, and a fifth of a
// second of the wall clock too (where the audio clock runs faster, the
// simulated audio system's, a thread that a busy machine only delayed has
// delivered meanwhile). A new build has three seconds for its first buffer:
// a server may hand over one long block first (PulseAudio's null sink, at
// idle, two seconds).
struct StallWatch {
    uint64_t builtAt = 0, callsAtBuild = 0, lastCalls = 0;
    WallClock::time_point progressAt = WallClock::now();
};
void watchBuilt(StallWatch& watch, uint64_t now, uint64_t calls, WallClock::time_point wall);
bool isStalled(StallWatch& watch, const Progress& progress, uint64_t now, WallClock::time_point wall);

// The run of exact zeros the system's part hands over now.
struct Zeros {
    bool on = false;
    uint64_t sinceNs = 0, frame = 0, ns = 0;  // where it began, its first frame, how much audio it holds
};

// The watch for a tap gone deaf after a switch of output: zeros that began
// about the switch, for two seconds, while something plays, mean a rebuild.
struct DeafWatch {
    uint64_t outputChangedAt = 0;  // 0: no switch that may still leave the tap deaf
};
void outputChanged(DeafWatch& watch, uint64_t now);
bool wentDeaf(DeafWatch& watch, const Zeros& zeros, uint64_t now, const std::function<bool()>& hearsSomething);

// Silence worth telling: 3 s of exact zeros while something that is
// recorded plays, said once a run of zeros, and not while the source is
// being built again.
struct SilenceWatch {
    bool said = false;
};
bool saySilent(SilenceWatch& watch, const Zeros& zeros, bool outageDown, const std::function<bool()>& hearsSomething);

// One outage, one rebuild: its signs settle for a tenth of a second, then the
// source is torn down and built again, retried from 100 ms up to 5 s apart,
// given up after 30 s.
struct Outage {
    Rebuild reason = Rebuild::none;
    uint64_t signedAt = 0;  // when the first sign came
    bool down = false;      // torn down, being built again
    uint64_t since = 0, nextTry = 0, retry = kFirstRetryNs;
};
void sign(Outage& outage, Rebuild reason, uint64_t now);
enum class OutageStep { none, tearDownAndBuild, build };
OutageStep outageStep(Outage& outage, uint64_t now);
enum class Built { fine, retry, giveUp };
Built afterBuild(Outage& outage, bool built, uint64_t now);

// The mic's part: rebuilt apart from the system's, by the same rules; an
// input that is gone leaves silence, said once, until one comes back.
struct MicWatch {
    bool down = false;
    Rebuild reason = Rebuild::none;
    uint64_t nextTry = 0;
    StallWatch stall;
    bool absenceSaid = false;
};
enum class MicStep { none, tearDownAndBuild, build };
MicStep micStep(MicWatch& watch, Rebuild news, const Progress& progress, uint64_t now, WallClock::time_point wall);
// After a build of the mic: whether its absence is to be said now.
bool afterMicBuild(MicWatch& watch, bool built, uint64_t now, uint64_t calls, WallClock::time_point wall);
