// The HAL probe's process taps: see hal-probe-tap.h. Built with the probe on
// a Mac (target hal-probe); compiled here (-fsyntax-only) against the
// declarations in declarations/ by probe-check.sh.
#include "hal-probe-tap.h"

#import <CoreAudio/CATapDescription.h>
#import <Foundation/Foundation.h>

#include <cstdio>

bool tapsAvailable() {
    if (@available(macOS 14.2, *)) return true;
    return false;
}

std::optional<ProcessTap> createGlobalTap(const std::string& name, bool privateTap) {
    if (@available(macOS 14.2, *)) {
        @autoreleasepool {
            CATapDescription* description = [[CATapDescription alloc] initStereoGlobalTapButExcludeProcesses:@[]];
            description.name = [NSString stringWithUTF8String:name.c_str()];
            description.privateTap = privateTap ? YES : NO;
            description.muteBehavior = CATapUnmuted;
            ProcessTap tap;
            tap.uuid = description.UUID.UUIDString.UTF8String;
            const OSStatus status = AudioHardwareCreateProcessTap(description, &tap.id);
#if !__has_feature(objc_arc)
            [description release];
#endif
            if (status != noErr) {
                std::fprintf(stderr, "hal-probe: AudioHardwareCreateProcessTap failed (%d)\n", static_cast<int>(status));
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
