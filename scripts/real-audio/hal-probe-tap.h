// The HAL probe's process taps (macOS 14.2 and later), in Objective-C++
// because a tap is described by a CATapDescription: hal-probe-tap.mm. Every
// call is guarded for macOS 14.2, so the probe still builds and runs on
// macOS 11; on an older system tapsAvailable() is false and the others fail.
#pragma once

#include <CoreAudio/CoreAudio.h>

#include <optional>
#include <string>

struct ProcessTap {
    AudioObjectID id = kAudioObjectUnknown;
    std::string uuid;  // the tap's UID, which aggregates name it by
};

// Whether this macOS has process taps.
bool tapsAvailable();

// A stereo tap of what every process plays (a global tap that excludes no
// process), unmuted, named `name`, public unless `privateTap`. nullopt, and
// the reason on standard error, when the HAL refuses it.
std::optional<ProcessTap> createGlobalTap(const std::string& name, bool privateTap);

// Destroys a tap; the HAL's status.
OSStatus destroyTap(AudioObjectID id);
