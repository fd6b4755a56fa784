// CoreAudio/AudioHardwareDeprecated.h, which AudioHardware.h includes last:
// the names that are old but still answer.
#pragma once

#include <CoreAudio/AudioHardware.h>

enum : UInt32 {
    kAudioHardwarePropertyRunLoop = 0x726E6C70,          // 'rnlp'
    kAudioDeviceTransportTypeAutoAggregate = 0x66677270, // 'fgrp'
};
