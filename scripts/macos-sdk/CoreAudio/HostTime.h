// CoreAudio/HostTime.h: the host clock.
#pragma once

#include <CoreAudio/CoreAudioTypes.h>

extern "C" {
UInt64 AudioGetCurrentHostTime(void);
Float64 AudioGetHostClockFrequency(void);
UInt64 AudioConvertHostTimeToNanos(UInt64 inHostTime);
UInt64 AudioConvertNanosToHostTime(UInt64 inNanos);
}
