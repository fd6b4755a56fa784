// Process taps (macOS 14.2 and later): the seam that capture builds on. On a
// Mac a tap is described by CATapDescription (taps_apple.mm), on the
// simulated audio system by its own small face (taps_sim.cpp).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "audio/hal.h"

// What a tap records: every process but `processes`, or, as a mixdown, only
// `processes` (audio process objects). Always private and unmuted.
struct TapRequest {
    bool mono = false;
    bool mixdown = false;
    std::vector<AudioObjectID> processes;
};

// Whether this system has process taps.
bool processTapsAvailable();
// Makes a tap; its id in `tap` on success.
OSStatus createProcessTap(const TapRequest& request, AudioObjectID& tap);
OSStatus destroyProcessTap(AudioObjectID tap);
// Gives a tap a new list of processes, without rebuilding it.
OSStatus setTapProcesses(AudioObjectID tap, const TapRequest& request);
// The pids whose parent is `pid`.
std::vector<pid_t> childProcessIDs(pid_t pid);
// The audio clock in nanoseconds: the host clock on a Mac, the stand-in's
// (which LOOPWIRE_SIM_SPEED scales) on the simulated audio system.
uint64_t audioClockNanos();
