// CoreAudio/CoreAudio.h: the umbrella. Like the SDK's, it includes
// CoreAudioTypes.h and AudioHardware.h (and HostTime.h, of which the probe
// uses nothing), and neither tap header.
#pragma once

#include <CoreAudio/AudioHardware.h>
#include <CoreAudio/CoreAudioTypes.h>
