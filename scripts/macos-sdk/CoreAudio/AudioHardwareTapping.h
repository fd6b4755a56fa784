// CoreAudio/AudioHardwareTapping.h, macOS 14.2: the calls that make a process
// tap from a CATapDescription and destroy it. It names the class without
// importing its header.
#pragma once

#ifdef __OBJC__

#include <CoreAudio/AudioHardwareBase.h>
#include <os/availability.h>

@class CATapDescription;

extern "C" {
OSStatus AudioHardwareCreateProcessTap(CATapDescription* inDescription, AudioObjectID* outTapID) API_AVAILABLE(macos(14.2));
OSStatus AudioHardwareDestroyProcessTap(AudioObjectID inTapID) API_AVAILABLE(macos(14.2));
}

#endif
