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

#include <algorithm>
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

namespace {

// The probe's own references on each object a read gives, so that it
// outlives one release too many and can still be counted: never given back,
// as a probe that leaks a description is safe and one that frees it twice is
// not.
constexpr long kGuards = 2;

const AudioObjectPropertyAddress kDescription = {kAudioTapPropertyDescription, kAudioObjectPropertyScopeGlobal, 0};

// One read of the tap's description, or nullptr; `status` is the HAL's.
CFTypeRef readDescription(AudioObjectID tap, OSStatus& status) {
    CFTypeRef value = nullptr;
    UInt32 size = sizeof(value);
    status = AudioObjectGetPropertyData(tap, &kDescription, 0, nullptr, &size, &value);
    return status == noErr ? value : nullptr;
}

// The objects the probe holds its own references on, one entry a reference.
struct Guards {
    std::vector<CFTypeRef> held;

    void add(CFTypeRef object) {
        for (long i = 0; i < kGuards; ++i) {
            CFRetain(object);
            held.push_back(object);
        }
    }
    // The object's retain count less the probe's own references on it.
    long counted(CFTypeRef object) const {
        return static_cast<long>(CFGetRetainCount(object)) - static_cast<long>(std::count(held.begin(), held.end(), object));
    }
};

}  // namespace

DescriptionTrip tapDescriptionTrip(AudioObjectID tap, const std::string& uuid, const std::vector<AudioObjectID>& processes) {
    DescriptionTrip trip;
    if (@available(macOS 14.2, *)) {
        // Two plain reads, each in an autorelease pool of its own: what the
        // first leaves held once its pool is gone, or, when both give the
        // one object, what the second adds to it.
        Guards guards;
        CFTypeRef first = nullptr, second = nullptr;
        long firstHeld = 0;
        @autoreleasepool {
            first = readDescription(tap, trip.readStatus);
            if (first == nullptr) return trip;
            trip.countAtRead = static_cast<long>(CFGetRetainCount(first));
            guards.add(first);
            __unsafe_unretained CATapDescription* description = (__bridge CATapDescription*)first;
            trip.isTapDescription = [description isKindOfClass:[CATapDescription class]];
            if (trip.isTapDescription) {
                const char* text = description.UUID.UUIDString.UTF8String;
                trip.uuidMatches = text != nullptr && uuid == text;
            }
        }
        firstHeld = guards.counted(first);
        OSStatus status = noErr;
        @autoreleasepool {
            second = readDescription(tap, status);
            if (second != nullptr && second != first) guards.add(second);
        }
        if (second == nullptr || !trip.isTapDescription) return trip;
        trip.sameObjectEachRead = second == first;
        trip.readLeaves = trip.sameObjectEachRead ? guards.counted(first) - firstHeld : guards.counted(second);
        // References handed over are the probe's to give back, so that the
        // tool's sequence below starts from what the HAL itself holds.
        if (trip.readLeaves == 1) {
            CFRelease(first);
            CFRelease(second);
        }
        // The tool's sequence: read, give it the new processes, set it, and
        // CFRelease what the read returned, all in one autorelease pool.
        CFTypeRef third = nullptr;
        @autoreleasepool {
            third = readDescription(tap, status);
            if (third == nullptr) return trip;
            guards.add(third);
            __unsafe_unretained CATapDescription* description = (__bridge CATapDescription*)third;
            NSNumber* numbers[8];
            NSUInteger count = 0;
            for (AudioObjectID process : processes) {
                if (count < 8) numbers[count++] = [NSNumber numberWithUnsignedInt:process];
            }
            description.processes = [NSArray arrayWithObjects:numbers count:count];
            trip.setStatus = AudioObjectSetPropertyData(tap, &kDescription, 0, nullptr, sizeof(description), &description);
            trip.beforeRelease = guards.counted(third);
            CFRelease(third);
            trip.afterRelease = guards.counted(third);
        }
        trip.afterPool = guards.counted(third);
        // What a read gives now: the new processes, when the set took.
        @autoreleasepool {
            CFTypeRef now = readDescription(tap, status);
            if (now == nullptr) return trip;
            guards.add(now);
            __unsafe_unretained CATapDescription* description = (__bridge CATapDescription*)now;
            NSArray<NSNumber*>* list = description.processes;
            for (NSUInteger i = 0; list != nil && i < list.count; ++i) {
                trip.readBack.push_back([list objectAtIndex:i].unsignedIntValue);
            }
        }
        return trip;
    }
    return trip;
}

#else

bool tapsAvailable() { return false; }

std::optional<ProcessTap> createGlobalTap(const std::string&, bool) {
    std::fprintf(stderr, "hal-probe: built without process taps (an SDK before macOS 14.2)\n");
    return std::nullopt;
}

OSStatus destroyTap(AudioObjectID) { return kAudioHardwareUnsupportedOperationError; }

DescriptionTrip tapDescriptionTrip(AudioObjectID, const std::string&, const std::vector<AudioObjectID>&) {
    DescriptionTrip trip;
    trip.readStatus = kAudioHardwareUnsupportedOperationError;
    return trip;
}

#endif
