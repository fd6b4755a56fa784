// CoreAudio/AudioHardware.h: the system object and its properties, the
// property calls and listeners, aggregate devices and their description
// keys, IO procs, and the properties of processes and taps. The calls that
// make and destroy a tap are in AudioHardwareTapping.h, not included here.
#pragma once

#include <CoreAudio/AudioHardwareBase.h>
#include <CoreFoundation/CoreFoundation.h>

// Declares the constants and C calls through which a program reaches the audio system. The system
// object has a fixed id, and its properties lead to the ids of devices, processes and taps, which
// are then asked through the same property calls. To run audio, a caller creates an IO proc on a
// device, starts it, and later stops and destroys it in that order. An aggregate device is made
// from a dictionary built with the keys below and lives under the id that the create call hands
// back.
enum : AudioObjectID { kAudioObjectSystemObject = 1 };

// Four-character codes packed into a UInt32, first character in the highest byte: 'dev#' is 64 65
// 76 23 in hex. A trailing space counts, as the 20 that ends 'dIn ' shows.
enum : UInt32 {
    kAudioHardwarePropertyDevices = 0x64657623,                     // 'dev#'
    kAudioHardwarePropertyDefaultInputDevice = 0x64496E20,          // 'dIn '
    kAudioHardwarePropertyDefaultOutputDevice = 0x644F7574,         // 'dOut'
    kAudioHardwarePropertyServiceRestarted = 0x73727374,            // 'srst'
    kAudioHardwarePropertyProcessObjectList = 0x70727323,           // 'prs#', macOS 14
    // The pid to look up travels as the qualifier data of the read, and the process object's id
    // comes back as the value.
    kAudioHardwarePropertyTranslatePIDToProcessObject = 0x69643270, // 'id2p', macOS 14
    kAudioHardwarePropertyTapList = 0x74707323,                     // 'tps#', macOS 14.2
    // Read in input or output scope. The value is an AudioBufferList of varying length, so its
    // size must be asked first.
    kAudioDevicePropertyStreamConfiguration = 0x736C6179,           // 'slay'
    kAudioDevicePropertyIOStoppedAbnormally = 0x73747064,           // 'stpd'
    kAudioAggregateDevicePropertyFullSubDeviceList = 0x67727570,    // 'grup'
    kAudioProcessPropertyPID = 0x70706964,                          // 'ppid', macOS 14
    kAudioProcessPropertyIsRunningOutput = 0x7069726F,              // 'piro', macOS 14
    kAudioTapPropertyUID = 0x74756964,                              // 'tuid', macOS 14.2
    kAudioTapPropertyDescription = 0x74647363,                      // 'tdsc', macOS 14.2
    kAudioTapPropertyFormat = 0x74666D74,                           // 'tfmt', macOS 14.2
};

// Macros rather than constants, because CFSTR accepts only a string literal.
#define kAudioAggregateDeviceUIDKey "uid"
#define kAudioAggregateDeviceNameKey "name"
#define kAudioAggregateDeviceSubDeviceListKey "subdevices"
#define kAudioAggregateDeviceMainSubDeviceKey "master"
#define kAudioAggregateDeviceIsPrivateKey "private"
#define kAudioAggregateDeviceIsStackedKey "stacked"
// The same text as the aggregate's own UID key; the two do not clash because this one is used in
// the nested dictionary of a sub-device.
#define kAudioSubDeviceUIDKey "uid"
#define kAudioSubDeviceDriftCompensationKey "drift"
// Process taps in an aggregate, macOS 14.2.
#define kAudioAggregateDeviceTapListKey "taps"
#define kAudioSubTapUIDKey "uid"
#define kAudioSubTapDriftCompensationKey "drift"

typedef OSStatus (*AudioObjectPropertyListenerProc)(AudioObjectID inObjectID, UInt32 inNumberAddresses,
                                                    const AudioObjectPropertyAddress* inAddresses, void* inClientData);
// Called on a real-time thread once per IO cycle, so an implementation must not block, lock or
// allocate.
typedef OSStatus (*AudioDeviceIOProc)(AudioObjectID inDevice, const AudioTimeStamp* inNow,
                                      const AudioBufferList* inInputData, const AudioTimeStamp* inInputTime,
                                      AudioBufferList* outOutputData, const AudioTimeStamp* inOutputTime,
                                      void* inClientData);
// An id has the same type as the proc itself, so the compiler will not notice if one is passed for
// the other.
typedef AudioDeviceIOProc AudioDeviceIOProcID;

extern "C" {
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* outDataSize);
// ioDataSize goes in as the room in outData and comes back as the bytes written, so it must be set
// again before each reuse.
OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* ioDataSize,
                                    void* outData);
OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32 inDataSize,
                                    const void* inData);
OSStatus AudioObjectAddPropertyListener(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        AudioObjectPropertyListenerProc inListener, void* inClientData);
// Takes off a listener only when address, proc and client data match those it was added with.
OSStatus AudioObjectRemovePropertyListener(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                           AudioObjectPropertyListenerProc inListener, void* inClientData);
OSStatus AudioHardwareCreateAggregateDevice(CFDictionaryRef inDescription, AudioObjectID* outDeviceID);
OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID inDeviceID);
OSStatus AudioDeviceCreateIOProcID(AudioObjectID inDevice, AudioDeviceIOProc inProc, void* inClientData,
                                   AudioDeviceIOProcID* outIOProcID);
OSStatus AudioDeviceDestroyIOProcID(AudioObjectID inDevice, AudioDeviceIOProcID inIOProcID);
OSStatus AudioDeviceStart(AudioObjectID inDevice, AudioDeviceIOProcID inProcID);
OSStatus AudioDeviceStop(AudioObjectID inDevice, AudioDeviceIOProcID inProcID);
}

#include <CoreAudio/AudioHardwareDeprecated.h>
