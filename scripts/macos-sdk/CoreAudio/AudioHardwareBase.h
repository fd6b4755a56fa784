// CoreAudio/AudioHardwareBase.h: audio objects and their property addresses,
// the HAL's status codes, and the properties of every device and stream.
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

enum : OSStatus {
    kAudioHardwareNoError = 0,
    kAudioHardwareNotRunningError = 0x73746F70,           // 'stop'
    kAudioHardwareUnspecifiedError = 0x77686174,          // 'what'
    kAudioHardwareUnknownPropertyError = 0x77686F3F,      // 'who?'
    kAudioHardwareBadPropertySizeError = 0x2173697A,      // '!siz'
    kAudioHardwareIllegalOperationError = 0x6E6F7065,     // 'nope'
    kAudioHardwareBadObjectError = 0x216F626A,            // '!obj'
    kAudioHardwareBadDeviceError = 0x21646576,            // '!dev'
    kAudioHardwareUnsupportedOperationError = 0x756E6F70, // 'unop'
    kAudioDeviceUnsupportedFormatError = 0x21646174,      // '!dat'
};

enum : AudioObjectID { kAudioObjectUnknown = 0 };

enum : UInt32 {
    kAudioObjectPropertyScopeGlobal = 0x676C6F62,  // 'glob'
    kAudioObjectPropertyScopeInput = 0x696E7074,   // 'inpt'
    kAudioObjectPropertyScopeOutput = 0x6F757470,  // 'outp'
    kAudioObjectPropertyElementMain = 0,           // macOS 12; Master before
    kAudioObjectPropertyName = 0x6C6E616D,         // 'lnam'
};

enum : UInt32 {
    kAudioDevicePropertyDeviceUID = 0x75696420,          // 'uid '
    kAudioDevicePropertyTransportType = 0x7472616E,      // 'tran'
    kAudioDevicePropertyDeviceIsAlive = 0x6C69766E,      // 'livn'
    kAudioDevicePropertyDeviceIsRunning = 0x676F696E,    // 'goin'
    kAudioDevicePropertyNominalSampleRate = 0x6E737274,  // 'nsrt'
    kAudioDevicePropertyLatency = 0x6C746E63,            // 'ltnc'
    kAudioDevicePropertySafetyOffset = 0x73616674,       // 'saft'
    kAudioDevicePropertyStreams = 0x73746D23,            // 'stm#'
    kAudioStreamPropertyLatency = 0x6C746E63,            // 'ltnc', as the device's
    kAudioStreamPropertyVirtualFormat = 0x73666D74,      // 'sfmt'
};

enum : UInt32 {
    kAudioDeviceTransportTypeBuiltIn = 0x626C746E,    // 'bltn'
    kAudioDeviceTransportTypeAggregate = 0x67727570,  // 'grup'
    kAudioDeviceTransportTypeVirtual = 0x76697274,    // 'virt'
};
