// Process taps on a Mac: CATapDescription and the calls of
// AudioHardwareTapping.h, both new in macOS 14.2. Built by an SDK without
// them too; then there are no taps.
#include "audio/taps.h"

#include <libproc.h>

#include <algorithm>

#include <CoreAudio/HostTime.h>

#if __has_include(<CoreAudio/AudioHardwareTapping.h>)
#define LOOPWIRE_HAS_TAPS 1
#import <CoreAudio/AudioHardwareTapping.h>
#import <CoreAudio/CATapDescription.h>
#import <Foundation/Foundation.h>
#else
#define LOOPWIRE_HAS_TAPS 0
#endif

#if LOOPWIRE_HAS_TAPS

namespace {

// kAudioTapPropertyDescription ('tdsc'): a tap's description, settable.
constexpr AudioObjectPropertySelector kTapDescription = 0x74647363;

// A new description (released by the caller), or nil.
API_AVAILABLE(macos(14.2))
CATapDescription* newDescription(const TapRequest& request) {
    NSMutableArray<NSNumber*>* processes = [NSMutableArray arrayWithCapacity:request.processes.size()];
    for (AudioObjectID process : request.processes) [processes addObject:[NSNumber numberWithUnsignedInt:process]];
    CATapDescription* description = nil;
    if (request.mixdown) {
        description = request.mono ? [[CATapDescription alloc] initMonoMixdownOfProcesses:processes]
                                   : [[CATapDescription alloc] initStereoMixdownOfProcesses:processes];
    } else {
        description = request.mono ? [[CATapDescription alloc] initMonoGlobalTapButExcludeProcesses:processes]
                                   : [[CATapDescription alloc] initStereoGlobalTapButExcludeProcesses:processes];
    }
    if (description == nil) return nil;
    description.name = @"loopwire capture";
    description.UUID = [NSUUID UUID];
    description.privateTap = YES;
    description.muteBehavior = CATapUnmuted;
    return description;
}

API_AVAILABLE(macos(14.2))
void release(CATapDescription* description) {
#if !__has_feature(objc_arc)
    [description release];
#else
    (void)description;
#endif
}

}  // namespace

bool processTapsAvailable() {
    if (@available(macOS 14.2, *)) return true;
    return false;
}

OSStatus createProcessTap(const TapRequest& request, AudioObjectID& tap) {
    if (@available(macOS 14.2, *)) {
        @autoreleasepool {
            CATapDescription* description = newDescription(request);
            if (description == nil) return kAudioHardwareIllegalOperationError;
            const OSStatus status = AudioHardwareCreateProcessTap(description, &tap);
            release(description);
            return status;
        }
    }
    return kAudioHardwareUnsupportedOperationError;
}

OSStatus destroyProcessTap(AudioObjectID tap) {
    if (@available(macOS 14.2, *)) return AudioHardwareDestroyProcessTap(tap);
    return kAudioHardwareUnsupportedOperationError;
}

// The tap's own description, read back and given the new processes, so that
// its UUID and everything else stay as they are. The read hands over a
// reference, released here, as for every object a HAL property gives.
OSStatus setTapProcesses(AudioObjectID tap, const TapRequest& request) {
    if (@available(macOS 14.2, *)) {
        @autoreleasepool {
            const AudioObjectPropertyAddress address = {kTapDescription, kAudioObjectPropertyScopeGlobal, kElementMain};
            CFTypeRef current = nullptr;
            UInt32 size = sizeof(current);
            OSStatus status = AudioObjectGetPropertyData(tap, &address, 0, nullptr, &size, &current);
            if (status != noErr) return status;
            if (current == nullptr) return kAudioHardwareUnspecifiedError;
            CATapDescription* description = (__bridge CATapDescription*)current;
            NSMutableArray<NSNumber*>* processes = [NSMutableArray arrayWithCapacity:request.processes.size()];
            for (AudioObjectID process : request.processes) [processes addObject:[NSNumber numberWithUnsignedInt:process]];
            description.processes = processes;
            status = AudioObjectSetPropertyData(tap, &address, 0, nullptr, sizeof(description), &description);
            CFRelease(current);
            return status;
        }
    }
    return kAudioHardwareUnsupportedOperationError;
}

#else

bool processTapsAvailable() { return false; }
OSStatus createProcessTap(const TapRequest&, AudioObjectID&) { return kAudioHardwareUnsupportedOperationError; }
OSStatus destroyProcessTap(AudioObjectID) { return kAudioHardwareUnsupportedOperationError; }
OSStatus setTapProcesses(AudioObjectID, const TapRequest&) { return kAudioHardwareUnsupportedOperationError; }

#endif

std::vector<pid_t> childProcessIDs(pid_t pid) {
    // libproc answers with a count of pids: first how many, then the list,
    // with room for a few more born meanwhile.
    const int count = proc_listchildpids(pid, nullptr, 0);
    if (count <= 0) return {};
    std::vector<pid_t> children(static_cast<size_t>(count) + 16);
    const int got = proc_listchildpids(pid, children.data(), static_cast<int>(children.size() * sizeof(pid_t)));
    children.resize(got > 0 ? std::min(static_cast<size_t>(got), children.size()) : 0);
    return children;
}

uint64_t audioClockNanos() { return AudioConvertHostTimeToNanos(AudioGetCurrentHostTime()); }
