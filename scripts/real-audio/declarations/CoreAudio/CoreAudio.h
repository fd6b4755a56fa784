// The CoreAudio HAL declarations hal-probe.cpp uses, written from Apple's
// documentation so that the probe can be compiled (-fsyntax-only) where no
// macOS SDK exists. Never linked: on a Mac the probe builds against the SDK.
// Four-character codes are written as their hexadecimal values.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <stddef.h>

// What the SDK marks as new in macOS 14.2 (clang checks its guards; g++
// knows no availability).
#if defined(__clang__)
#define DECLARED_FROM_MACOS_14_2 __attribute__((availability(macos, introduced = 14.2)))
#else
#define DECLARED_FROM_MACOS_14_2
#endif

typedef SInt32 OSStatus;
typedef float Float32;
typedef double Float64;
typedef UInt32 AudioObjectID;
typedef AudioObjectID AudioDeviceID;
typedef UInt32 AudioObjectPropertySelector;
typedef UInt32 AudioObjectPropertyScope;
typedef UInt32 AudioObjectPropertyElement;

struct AudioObjectPropertyAddress {
    AudioObjectPropertySelector mSelector;
    AudioObjectPropertyScope mScope;
    AudioObjectPropertyElement mElement;
};

struct AudioBuffer {
    UInt32 mNumberChannels;
    UInt32 mDataByteSize;
    void* mData;
};

struct AudioBufferList {
    UInt32 mNumberBuffers;
    AudioBuffer mBuffers[1];  // variable length
};

struct SMPTETime {
    SInt16 mSubframes, mSubframeDivisor;
    UInt32 mCounter, mType, mFlags;
    SInt16 mHours, mMinutes, mSeconds, mFrames;
};

struct AudioTimeStamp {
    Float64 mSampleTime;
    uint64_t mHostTime;
    Float64 mRateScalar;
    uint64_t mWordClockTime;
    SMPTETime mSMPTETime;
    UInt32 mFlags;
    UInt32 mReserved;
};

typedef OSStatus (*AudioDeviceIOProc)(AudioObjectID device, const AudioTimeStamp* now, const AudioBufferList* inputData,
                                      const AudioTimeStamp* inputTime, AudioBufferList* outputData,
                                      const AudioTimeStamp* outputTime, void* clientData);
typedef AudioDeviceIOProc AudioDeviceIOProcID;

enum : OSStatus { noErr = 0, kAudioHardwareUnsupportedOperationError = 0x756E6F70 /* 'unop' */ };
enum : AudioObjectID { kAudioObjectUnknown = 0, kAudioObjectSystemObject = 1 };

enum : UInt32 {
    kAudioObjectPropertyScopeGlobal = 0x676C6F62,                 // 'glob'
    kAudioObjectPropertyScopeInput = 0x696E7074,                  // 'inpt'
    kAudioObjectPropertyScopeOutput = 0x6F757470,                 // 'outp'
    kAudioObjectPropertyName = 0x6C6E616D,                        // 'lnam'
    kAudioHardwarePropertyDevices = 0x64657623,                   // 'dev#'
    kAudioHardwarePropertyDefaultOutputDevice = 0x644F7574,       // 'dOut'
    kAudioHardwarePropertyDefaultSystemOutputDevice = 0x734F7574, // 'sOut'
    kAudioDevicePropertyDeviceUID = 0x75696420,                   // 'uid '
    kAudioDevicePropertyDeviceIsAlive = 0x6C69766E,               // 'livn'
    kAudioDevicePropertyStreamConfiguration = 0x736C6179,         // 'slay'
    kAudioAggregateDevicePropertyFullSubDeviceList = 0x67727570,  // 'grup'
    kAudioHardwarePropertyRunLoop = 0x726E6C70,                   // 'rnlp'
    kAudioDevicePropertyNominalSampleRate = 0x6E737274,           // 'nsrt'
    kAudioDevicePropertyTransportType = 0x7472616E,               // 'tran'
    kAudioDevicePropertyMute = 0x6D757465,                        // 'mute'
    kAudioDevicePropertyVolumeScalar = 0x766F6C6D,                // 'volm'
    kAudioAggregateDevicePropertyComposition = 0x61636F6D,        // 'acom'
    kAudioHardwarePropertyTapList = 0x74707323,                   // 'tps#', macOS 14.2
    kAudioTapPropertyUID = 0x74756964,                            // 'tuid', macOS 14.2
};

#define kAudioAggregateDeviceUIDKey "uid"
#define kAudioAggregateDeviceNameKey "name"
#define kAudioAggregateDeviceSubDeviceListKey "subdevices"
#define kAudioAggregateDeviceIsPrivateKey "private"
#define kAudioAggregateDeviceIsStackedKey "stacked"
#define kAudioSubDeviceUIDKey "uid"
// Process taps in an aggregate, macOS 14.2.
#define kAudioAggregateDeviceTapListKey "taps"
#define kAudioAggregateDeviceTapAutoStartKey "tapautostart"
#define kAudioSubTapUIDKey "uid"
#define kAudioSubTapDriftCompensationKey "drift"

extern "C" {
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        UInt32 qualifierSize, const void* qualifier, UInt32* outSize);
OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifierSize, const void* qualifier, UInt32* ioSize, void* outData);
OSStatus AudioObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifierSize, const void* qualifier, UInt32 size, const void* data);
OSStatus AudioHardwareCreateAggregateDevice(CFDictionaryRef description, AudioObjectID* outDevice);
OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID device);
OSStatus AudioDeviceCreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                   AudioDeviceIOProcID* outID);
OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID id);
OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID id);
OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID id);
OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tap) DECLARED_FROM_MACOS_14_2;
}
