// CoreAudio/AudioHardware.h: the system object and its properties, the
// property calls, aggregate devices and their description keys, IO procs,
// and the properties of aggregates and taps. Process taps themselves are
// made and destroyed by the calls of AudioHardwareTapping.h, which this
// header does not include.
#pragma once

#include <CoreAudio/AudioHardwareBase.h>
#include <CoreFoundation/CoreFoundation.h>

enum : AudioObjectID { kAudioObjectSystemObject = 1 };

enum : UInt32 {
    kAudioHardwarePropertyDevices = 0x64657623,                   // 'dev#'
    kAudioHardwarePropertyDefaultInputDevice = 0x64496E20,        // 'dIn '
    kAudioHardwarePropertyDefaultOutputDevice = 0x644F7574,       // 'dOut'
    kAudioHardwarePropertyDefaultSystemOutputDevice = 0x734F7574, // 'sOut'
    kAudioHardwarePropertyRunLoop = 0x726E6C70,                   // 'rnlp'
    kAudioHardwarePropertyTapList = 0x74707323,                   // 'tps#', macOS 14.2
    kAudioHardwarePropertyTranslatePIDToProcessObject = 0x69643270,  // 'id2p', macOS 14.0
    kAudioDevicePropertyStreamConfiguration = 0x736C6179,         // 'slay'
    kAudioDevicePropertyMute = 0x6D757465,                        // 'mute'
    kAudioDevicePropertyVolumeScalar = 0x766F6C6D,                // 'volm'
    kAudioAggregateDevicePropertyFullSubDeviceList = 0x67727570,  // 'grup'
    kAudioAggregateDevicePropertyComposition = 0x61636F6D,        // 'acom'
    kAudioTapPropertyUID = 0x74756964,                            // 'tuid', macOS 14.2
    kAudioTapPropertyDescription = 0x74647363,                    // 'tdsc', macOS 14.2
};

#define kAudioAggregateDeviceUIDKey "uid"
#define kAudioAggregateDeviceNameKey "name"
#define kAudioAggregateDeviceSubDeviceListKey "subdevices"
#define kAudioAggregateDeviceIsPrivateKey "private"
#define kAudioAggregateDeviceIsStackedKey "stacked"
#define kAudioSubDeviceUIDKey "uid"
// Process taps in an aggregate, macOS 14.2.
#define kAudioAggregateDeviceTapListKey "taps"
#define kAudioSubTapUIDKey "uid"
#define kAudioSubTapDriftCompensationKey "drift"

typedef OSStatus (*AudioDeviceIOProc)(AudioObjectID device, const AudioTimeStamp* now, const AudioBufferList* inputData,
                                      const AudioTimeStamp* inputTime, AudioBufferList* outputData,
                                      const AudioTimeStamp* outputTime, void* clientData);
typedef AudioDeviceIOProc AudioDeviceIOProcID;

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
}
