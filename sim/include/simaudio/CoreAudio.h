// Declarations of the CoreAudio HAL subset that the simulated audio system
// provides on non-Apple builds.
#pragma once

#include <stddef.h>

#include "simaudio/CoreFoundation.h"

#ifdef __cplusplus
extern "C" {
#endif

// Gives C and C++ callers the types, numeric codes and function prototypes of an audio HAL in
// which everything is an object with a numeric id. A caller names a property by selector, scope
// and element, asks for its size, then reads or sets it through untyped memory. Aggregate devices
// are described by a dictionary built from the key strings here, and audio flows through a
// callback that is registered on a device before it is started. Results come back as status codes,
// with data in out parameters.
typedef SInt32 OSStatus;
typedef UInt32 AudioObjectID;
typedef UInt32 AudioObjectPropertySelector;
typedef UInt32 AudioObjectPropertyScope;
typedef UInt32 AudioObjectPropertyElement;

// All three fields take part in a match. The stream configuration selector, for example, names
// output buffers under the output scope and input buffers under the input scope.
typedef struct {
    AudioObjectPropertySelector mSelector;
    AudioObjectPropertyScope mScope;
    AudioObjectPropertyElement mElement;
} AudioObjectPropertyAddress;

// In a stream configuration answer only the channel count carries information: hal.cpp leaves the
// byte size at 0 and the data pointer null.
typedef struct {
    UInt32 mNumberChannels;
    UInt32 mDataByteSize;
    void* mData;
} AudioBuffer;

// Variable length: mNumberBuffers entries follow, whatever the declared size.
typedef struct {
    // On a 64-bit build four bytes of padding follow this count, because AudioBuffer holds a
    // pointer. Entries therefore start at offset 8, not 4.
    UInt32 mNumberBuffers;
    // sizeof counts exactly one entry, so it is wrong for other lengths. With 64-bit pointers it
    // gives 24 bytes, while an empty list needs 8 and a list of two needs 8 + 2 * 16 = 40.
    AudioBuffer mBuffers[1];
} AudioBufferList;

enum { noErr = 0 };

// A stream's format (CoreAudioTypes.h).
typedef struct {
    Float64 mSampleRate;
    UInt32 mFormatID;
    UInt32 mFormatFlags;
    UInt32 mBytesPerPacket;
    UInt32 mFramesPerPacket;
    // Covers one channel when the non-interleaved flag is set, else all of them: stereo 32-bit
    // float takes 8 bytes interleaved and 4 non-interleaved.
    UInt32 mBytesPerFrame;
    UInt32 mChannelsPerFrame;
    UInt32 mBitsPerChannel;
    UInt32 mReserved;
} AudioStreamBasicDescription;

// The format id is a single value, but the flags are bits to be combined: packed float is 1 | 8 =
// 9.
enum {
    kAudioFormatLinearPCM = 0x6C70636D, /* 'lpcm' */
    kAudioFormatFlagIsFloat = 1u << 0,
    kAudioFormatFlagIsBigEndian = 1u << 1,
    kAudioFormatFlagIsSignedInteger = 1u << 2,
    kAudioFormatFlagIsPacked = 1u << 3,
    kAudioFormatFlagIsNonInterleaved = 1u << 5,
};

typedef struct {
    SInt16 mSubframes;
    SInt16 mSubframeDivisor;
    UInt32 mCounter;
    UInt32 mType;
    UInt32 mFlags;
    SInt16 mHours;
    SInt16 mMinutes;
    SInt16 mSeconds;
    SInt16 mFrames;
} SMPTETime;

typedef struct {
    Float64 mSampleTime;
    // Counted in host clock ticks, not nanoseconds; convert before comparing with a time in
    // nanoseconds.
    UInt64 mHostTime;
    Float64 mRateScalar;
    UInt64 mWordClockTime;
    SMPTETime mSMPTETime;
    UInt32 mFlags;
    UInt32 mReserved;
} AudioTimeStamp;

typedef OSStatus (*AudioDeviceIOProc)(AudioObjectID inDevice, const AudioTimeStamp* inNow,
                                      const AudioBufferList* inInputData, const AudioTimeStamp* inInputTime,
                                      AudioBufferList* outOutputData, const AudioTimeStamp* inOutputTime,
                                      void* inClientData);
// The id has the callback's own pointer type, so the compiler cannot tell a registered id from a
// bare function.
typedef AudioDeviceIOProc AudioDeviceIOProcID;
// One call can report several changed properties, so a listener walks inNumberAddresses entries
// instead of reading just the first.
typedef OSStatus (*AudioObjectPropertyListenerProc)(AudioObjectID inObjectID, UInt32 inNumberAddresses,
                                                    const AudioObjectPropertyAddress* inAddresses,
                                                    void* inClientData);

// Id 0 stands for no object, and hal.cpp stores it as the default output when no device is left to
// take over.
enum {
    kAudioObjectSystemObject = 1,
    kAudioObjectUnknown = 0,
};

// Four-character codes, written as their numeric values.
enum {
    // The first character sits in the highest byte: 'd' 'O' 'u' 't' is 64 4F 75 74. The short
    // codes are filled with a space, which is part of the value.
    kAudioHardwarePropertyDefaultOutputDevice = 0x644F7574, /* 'dOut' */
    kAudioHardwarePropertyDevices = 0x64657623,             /* 'dev#' */
    kAudioDevicePropertyDeviceUID = 0x75696420,             /* 'uid ' */
    kAudioObjectPropertyName = 0x6C6E616D,                  /* 'lnam' */
    kAudioDevicePropertyStreamConfiguration = 0x736C6179,   /* 'slay' */
    // Same number as the aggregate transport type below. They do not clash, since one is a
    // selector and the other a property's value.
    kAudioAggregateDevicePropertyFullSubDeviceList = 0x67727570, /* 'grup' */
    kAudioDevicePropertyTransportType = 0x7472616E,         /* 'tran' */
    kAudioDevicePropertyNominalSampleRate = 0x6E737274,     /* 'nsrt' */
    kAudioDevicePropertyDeviceIsAlive = 0x6C69766E,         /* 'livn' */
    kAudioHardwarePropertyProcessObjectList = 0x70727323,   /* 'prs#' */
    kAudioHardwarePropertyTranslatePIDToProcessObject = 0x69643270, /* 'id2p' */
    kAudioHardwarePropertyTapList = 0x74707323,             /* 'tps#' */
    kAudioProcessPropertyPID = 0x70706964,                  /* 'ppid' */
    kAudioProcessPropertyIsRunningOutput = 0x7069726F,      /* 'piro' */
    kAudioTapPropertyUID = 0x74756964,                      /* 'tuid' */
    kAudioTapPropertyDescription = 0x74647363,              /* 'tdsc' */
    kAudioTapPropertyFormat = 0x74666D74,                   /* 'tfmt' */
    kAudioHardwarePropertyRunLoop = 0x726E6C70,             /* 'rnlp' (AudioHardwareDeprecated.h) */
    kAudioHardwarePropertyServiceRestarted = 0x73727374,    /* 'srst' */
    kAudioHardwarePropertyDefaultInputDevice = 0x64496E20,  /* 'dIn ' */
    kAudioDevicePropertyDeviceIsRunning = 0x676F696E,       /* 'goin' */
    kAudioDevicePropertyIOStoppedAbnormally = 0x73747064,   /* 'stpd' */
    kAudioDevicePropertyStreams = 0x73746D23,               /* 'stm#' */
    kAudioStreamPropertyVirtualFormat = 0x73666D74,         /* 'sfmt' */
    kAudioDevicePropertyLatency = 0x6C746E63,               /* 'ltnc' */
    kAudioDevicePropertySafetyOffset = 0x73616674,          /* 'saft' */
    // Equal to the device latency selector, so only the object asked tells the two apart. Both
    // cannot be cases of one switch.
    kAudioStreamPropertyLatency = 0x6C746E63,               /* 'ltnc', on a stream */
    kAudioObjectPropertyScopeGlobal = 0x676C6F62,           /* 'glob' */
    kAudioObjectPropertyScopeInput = 0x696E7074,            /* 'inpt' */
    kAudioObjectPropertyScopeOutput = 0x6F757470,           /* 'outp' */
    kAudioObjectPropertyElementMain = 0,
};

// Success is 0 and most failures are character codes, so test against 0 and not for a negative
// value.
enum {
    kAudioHardwareNoError = 0,
    kAudioHardwareNotRunningError = 0x73746F70,       /* 'stop' */
    kAudioHardwareUnspecifiedError = 0x77686174,      /* 'what' */
    kAudioHardwareUnknownPropertyError = 0x77686F3F,  /* 'who?' */
    kAudioHardwareBadPropertySizeError = 0x2173697A,  /* '!siz' */
    kAudioHardwareIllegalOperationError = 0x6E6F7065, /* 'nope' */
    kAudioHardwareBadObjectError = 0x216F626A,        /* '!obj' */
    kAudioHardwareBadDeviceError = 0x21646576,        /* '!dev' */
    kAudioHardwareUnsupportedOperationError = 0x756E6F70, /* 'unop' */
    kAudioDeviceUnsupportedFormatError = 0x21646174,  /* '!dat' */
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
// The same text also keys the UID inside sub-device and tap entries; the dictionary it stands in
// decides whose UID it is.
#define kAudioAggregateDeviceUIDKey "uid"
#define kAudioAggregateDeviceIsPrivateKey "private"
#define kAudioAggregateDeviceIsStackedKey "stacked"
#define kAudioAggregateDeviceMainSubDeviceKey "master"
#define kAudioAggregateDeviceSubDeviceListKey "subdevices"
#define kAudioSubDeviceUIDKey "uid"
#define kAudioSubDeviceDriftCompensationKey "drift"
#define kAudioAggregateDeviceTapListKey "taps"
#define kAudioSubTapUIDKey "uid"
#define kAudioSubTapDriftCompensationKey "drift"

// The host clock (HostTime.h): ticks of 125/3 ns, as on Apple silicon, on the
// stand-in's audio clock.
UInt64 AudioGetCurrentHostTime(void);
// Ticks of 125/3 ns make 1,000,000,000 * 3 / 125 = 24,000,000 ticks a second.
Float64 AudioGetHostClockFrequency(void);
// Three ticks are exactly 125 ns, but one tick is 41.67 ns, so a whole-number conversion cannot be
// exact for each value.
UInt64 AudioConvertHostTimeToNanos(UInt64 inHostTime);
UInt64 AudioConvertNanosToHostTime(UInt64 inNanos);

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        UInt32 inQualifierDataSize, const void* inQualifierData,
                                        UInt32* outDataSize);
// ioDataSize goes in as the room in outData and, on success, comes back as the bytes written, so
// set it again before reusing it.
OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* ioDataSize,
                                    void* outData);
OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32 inDataSize,
                                    const void* inData);
OSStatus AudioHardwareCreateAggregateDevice(CFDictionaryRef inDescription, AudioObjectID* outDeviceID);
OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID inDeviceID);
OSStatus AudioObjectAddPropertyListener(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        AudioObjectPropertyListenerProc inListener, void* inClientData);
OSStatus AudioObjectRemovePropertyListener(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                           AudioObjectPropertyListenerProc inListener, void* inClientData);
// Register first, then start and stop with the id handed back, and destroy the id last.
OSStatus AudioDeviceCreateIOProcID(AudioObjectID inDevice, AudioDeviceIOProc inProc, void* inClientData,
                                   AudioDeviceIOProcID* outIOProcID);
OSStatus AudioDeviceDestroyIOProcID(AudioObjectID inDevice, AudioDeviceIOProcID inIOProcID);
OSStatus AudioDeviceStart(AudioObjectID inDevice, AudioDeviceIOProcID inProcID);
OSStatus AudioDeviceStop(AudioObjectID inDevice, AudioDeviceIOProcID inProcID);

#ifdef __cplusplus
}
#endif
