// CoreAudio/AudioHardwareBase.h: audio objects and their property
// addresses, the HAL's status codes, and the properties every device has.
// Four-character codes are written as their hexadecimal values.
#pragma once

#include <CoreAudio/CoreAudioTypes.h>

typedef UInt32 AudioObjectID;
typedef UInt32 AudioObjectPropertySelector;
typedef UInt32 AudioObjectPropertyScope;
typedef UInt32 AudioObjectPropertyElement;

struct AudioObjectPropertyAddress {
    AudioObjectPropertySelector mSelector;
    AudioObjectPropertyScope mScope;
    AudioObjectPropertyElement mElement;
};

enum : OSStatus { kAudioHardwareUnsupportedOperationError = 0x756E6F70 /* 'unop' */ };
enum : AudioObjectID { kAudioObjectUnknown = 0 };

enum : UInt32 {
    kAudioObjectPropertyScopeGlobal = 0x676C6F62,        // 'glob'
    kAudioObjectPropertyScopeInput = 0x696E7074,         // 'inpt'
    kAudioObjectPropertyScopeOutput = 0x6F757470,        // 'outp'
    kAudioObjectPropertyName = 0x6C6E616D,               // 'lnam'
    kAudioDevicePropertyDeviceUID = 0x75696420,          // 'uid '
    kAudioDevicePropertyTransportType = 0x7472616E,      // 'tran'
    kAudioDevicePropertyDeviceIsAlive = 0x6C69766E,      // 'livn'
    kAudioDevicePropertyNominalSampleRate = 0x6E737274,  // 'nsrt'
    kAudioDevicePropertyLatency = 0x6C746E63,            // 'ltnc'
    kAudioDevicePropertySafetyOffset = 0x73616674,       // 'saft'
    kAudioDevicePropertyStreams = 0x73746D23,            // 'stm#'
    kAudioStreamPropertyLatency = 0x6C746E63,            // 'ltnc', as the device's
};
