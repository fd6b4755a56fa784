// CoreAudio/AudioHardwareTapping.h, macOS 14.2: the calls that make a process
// tap from a CATapDescription and destroy it. It names the class without
// importing its header.
#pragma once

#ifdef __OBJC__

#include <CoreAudio/AudioHardwareBase.h>

@class CATapDescription;

extern "C" {
OSStatus AudioHardwareCreateProcessTap(CATapDescription* description, AudioObjectID* outTapID)
    API_AVAILABLE(macos(14.2));
OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tapID) API_AVAILABLE(macos(14.2));
}

#endif
