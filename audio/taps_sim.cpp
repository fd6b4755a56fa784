/*
 * Passes tap requests to the simulated audio system and hands its status back unchanged. Requests
 * go over as a flat description, built anew both for making a tap and for changing its processes.
 */
#include "audio/taps.h"

#include <algorithm>

#include "simaudio/Taps.h"

namespace {

SimTapDescription describe(const TapRequest& request) {
    SimTapDescription d{};
    d.isPrivate = true;
    d.mono = request.mono;
    d.mixdown = request.mixdown;
    d.processCount = static_cast<UInt32>(request.processes.size());
    // Borrowed, not copied: the description is valid only while the request lives with its list
    // unchanged.
    d.processes = request.processes.data();
    return d;
}

}  // namespace

bool processTapsAvailable() { return SimProcessTapsAvailable() != 0; }

OSStatus createProcessTap(const TapRequest& request, AudioObjectID& tap) {
    const SimTapDescription d = describe(request);
    return SimCreateProcessTap(&d, &tap);
}

OSStatus destroyProcessTap(AudioObjectID tap) { return SimDestroyProcessTap(tap); }

OSStatus setTapProcesses(AudioObjectID tap, const TapRequest& request) {
    const SimTapDescription d = describe(request);
    return SimSetTapDescription(tap, &d);
}

std::vector<pid_t> childProcessIDs(pid_t pid) {
    std::vector<SInt32> found(SimChildProcesses(static_cast<SInt32>(pid), nullptr, 0));
    const UInt32 now = SimChildProcesses(static_cast<SInt32>(pid), found.data(), static_cast<UInt32>(found.size()));
    // Processes can come or go between the two calls, so the smaller count is kept: 3 and then 5
    // gives 3.
    found.resize(std::min<size_t>(now, found.size()));
    return std::vector<pid_t>(found.begin(), found.end());
}

uint64_t audioClockNanos() { return SimAudioClockNanos(); }
