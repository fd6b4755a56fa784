// Declarations of the CoreAudio HAL subset that the simulated audio system
// provides on non-Apple builds.
#pragma once

#include <stddef.h>

#include "simaudio/CoreFoundation.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef SInt32 OSStatus;
typedef UInt32 AudioObjectID;
typedef UInt32 AudioObjectPropertySelector;
typedef UInt32 AudioObjectPropertyScope;
typedef UInt32 AudioObjectPropertyElement;

typedef struct {
    AudioObjectPropertySelector mSelector;
    AudioObjectPropertyScope mScope;
    AudioObjectPropertyElement mElement;
} AudioObjectPropertyAddress;

typedef struct {
    UInt32 mNumberChannels;
    UInt32 mDataByteSize;
    void* mData;
} AudioBuffer;

// Variable length: mNumberBuffers entries follow, whatever the declared size.
typedef struct {
    UInt32 mNumberBuffers;
    AudioBuffer mBuffers[1];
} AudioBufferList;

enum { noErr = 0 };

enum {
    kAudioObjectSystemObject = 1,
    kAudioObjectUnknown = 0,
};

// Four-character codes, written as their numeric values.
enum {
    kAudioHardwarePropertyDefaultOutputDevice = 0x644F7574, /* 'dOut' */
    kAudioHardwarePropertyDevices = 0x64657623,             /* 'dev#' */
    kAudioDevicePropertyDeviceUID = 0x75696420,             /* 'uid ' */
    kAudioObjectPropertyName = 0x6C6E616D,                  /* 'lnam' */
    kAudioDevicePropertyStreamConfiguration = 0x736C6179,   /* 'slay' */
    kAudioAggregateDevicePropertyFullSubDeviceList = 0x67727570, /* 'grup' */
    kAudioDevicePropertyTransportType = 0x7472616E,         /* 'tran' */
    kAudioObjectPropertyScopeGlobal = 0x676C6F62,           /* 'glob' */
    kAudioObjectPropertyScopeInput = 0x696E7074,            /* 'inpt' */
    kAudioObjectPropertyScopeOutput = 0x6F757470,           /* 'outp' */
    kAudioObjectPropertyElementMain = 0,
};

enum {
    kAudioHardwareNoError = 0,
    kAudioHardwareNotRunningError = 0x73746F70,       /* 'stop' */
    kAudioHardwareUnspecifiedError = 0x77686174,      /* 'what' */
    kAudioHardwareUnknownPropertyError = 0x77686F3F,  /* 'who?' */
    kAudioHardwareBadPropertySizeError = 0x2173697A,  /* '!siz' */
    kAudioHardwareIllegalOperationError = 0x6E6F7065, /* 'nope' */
    kAudioHardwareBadObjectError = 0x216F626A,        /* '!obj' */
    kAudioHardwareBadDeviceError = 0x21646576,        /* '!dev' */
    kAudio_ParamError = -50,
};

// Transport types ('tran'). The automatic aggregate's code stands in the
// SDK's AudioHardwareDeprecated.h, which AudioHardware.h includes.
enum {
    kAudioDeviceTransportTypeBuiltIn = 0x626C746E,       /* 'bltn' */
    kAudioDeviceTransportTypeAggregate = 0x67727570,     /* 'grup' */
    kAudioDeviceTransportTypeAutoAggregate = 0x66677270, /* 'fgrp' */
    kAudioDeviceTransportTypeVirtual = 0x76697274,       /* 'virt' */
};

#define kAudioAggregateDeviceNameKey "name"
#define kAudioAggregateDeviceUIDKey "uid"
#define kAudioAggregateDeviceIsPrivateKey "private"
#define kAudioAggregateDeviceIsStackedKey "stacked"
#define kAudioAggregateDeviceMainSubDeviceKey "master"
#define kAudioAggregateDeviceSubDeviceListKey "subdevices"
#define kAudioSubDeviceUIDKey "uid"
#define kAudioSubDeviceDriftCompensationKey "drift"

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        UInt32 inQualifierDataSize, const void* inQualifierData,
                                        UInt32* outDataSize);
OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* ioDataSize,
                                    void* outData);
OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32 inDataSize,
                                    const void* inData);
OSStatus AudioHardwareCreateAggregateDevice(CFDictionaryRef inDescription, AudioObjectID* outDeviceID);
OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID inDeviceID);

#ifdef __cplusplus
}
#endif
