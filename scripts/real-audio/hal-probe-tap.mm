// The HAL probe's process taps: see hal-probe-tap.h. Built with the probe on
// a Mac (target hal-probe); compiled here (-fsyntax-only) against the
// declarations in declarations/ by probe-check.sh.
//
// An SDK before macOS 14.2 has neither tap header: the probe then still
// builds, and every tap command says taps are not available.
#include "hal-probe-tap.h"

#if __has_include(<CoreAudio/AudioHardwareTapping.h>)
#define HAL_PROBE_HAS_TAPS 1
#import <CoreAudio/AudioHardwareTapping.h>
#import <CoreAudio/CATapDescription.h>
#import <Foundation/Foundation.h>
#else
#define HAL_PROBE_HAS_TAPS 0
#endif

#include <cstdio>

#if HAL_PROBE_HAS_TAPS

bool tapsAvailable() {
    if (@available(macOS 14.2, *)) return true;
    return false;
}

std::optional<ProcessTap> createGlobalTap(const std::string& name, bool privateTap) {
    if (@available(macOS 14.2, *)) {
        @autoreleasepool {
            CATapDescription* description = [[CATapDescription alloc] initStereoGlobalTapButExcludeProcesses:@[]];
            if (description == nil) {
                std::fprintf(stderr, "hal-probe: CATapDescription refused a global stereo tap\n");
                return std::nullopt;
            }
            description.name = [NSString stringWithUTF8String:name.c_str()];
            description.UUID = [NSUUID UUID];  // its own, so that aggregates can name it
            description.privateTap = privateTap ? YES : NO;
            description.muteBehavior = CATapUnmuted;
            ProcessTap tap;
            const char* uuid = description.UUID.UUIDString.UTF8String;
            tap.uuid = uuid != nullptr ? uuid : "";
            const OSStatus status = AudioHardwareCreateProcessTap(description, &tap.id);
#if !__has_feature(objc_arc)
            [description release];
#endif
            if (status != noErr) {
                std::fprintf(stderr, "hal-probe: AudioHardwareCreateProcessTap failed (%d)\n", static_cast<int>(status));
                return std::nullopt;
            }
            if (tap.uuid.empty()) {
                std::fprintf(stderr, "hal-probe: the tap's UUID could not be read\n");
                AudioHardwareDestroyProcessTap(tap.id);
                return std::nullopt;
            }
            return tap;
        }
    }
    std::fprintf(stderr, "hal-probe: process taps are not available on this macOS\n");
    return std::nullopt;
}

OSStatus destroyTap(AudioObjectID id) {
    if (@available(macOS 14.2, *)) return AudioHardwareDestroyProcessTap(id);
    return kAudioHardwareUnsupportedOperationError;
}

#else

bool tapsAvailable() { return false; }

std::optional<ProcessTap> createGlobalTap(const std::string&, bool) {
    std::fprintf(stderr, "hal-probe: built without process taps (an SDK before macOS 14.2)\n");
    return std::nullopt;
}

OSStatus destroyTap(AudioObjectID) { return kAudioHardwareUnsupportedOperationError; }

#endif
