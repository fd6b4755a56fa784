// CoreAudio/CoreAudio.h: the umbrella. It includes the types, the hardware
// calls and the host clock, and neither tap header.
#pragma once

#include <CoreAudio/AudioHardware.h>
#include <CoreAudio/CoreAudioTypes.h>
#include <CoreAudio/HostTime.h>
