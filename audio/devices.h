// Device queries and device discovery: the tool's only way into the audio
// system's properties.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/hal.h"

// The UID the tool gives its aggregate device, and the prefix by which it
// recognises one that an earlier run left behind.
inline constexpr std::string_view kAggregateUID = "com.ovra.audio";
// A device whose name holds this, and which is no aggregate, is taken for the
// BlackHole loopback device.
inline constexpr std::string_view kBlackHoleMarker = "BlackHole";

struct DeviceRecord {
    AudioObjectID id;
    std::string uid;
    std::string name;
};

// Device queries. A failed call gives a neutral result: 0, an empty or
// zero-filled list, an absent string, false.
AudioObjectID getDefaultOutputID();
// The default input device, or kAudioObjectUnknown when there is none.
AudioObjectID getDefaultInputID();
bool setDefaultOutput(AudioObjectID id);
std::vector<AudioObjectID> getAllDeviceIDs();
std::optional<std::string> getUID(AudioObjectID id);
std::optional<std::string> getName(AudioObjectID id);
// A string property of any object (a tap's UID, say), read as getUID reads.
std::optional<std::string> getStringProperty(AudioObjectID id, AudioObjectPropertySelector selector);
bool hasOutputChannels(AudioObjectID id);
// The device's transport type ('tran'); absent when it cannot be read.
std::optional<UInt32> getTransportType(AudioObjectID id);
// Whether its transport type says aggregate (one of the user's, an automatic
// one, or ours); a transport type that cannot be read says no.
bool isAggregateDevice(AudioObjectID id);
// An aggregate device's sub-device UIDs, in order; empty when the list
// cannot be read. Items that are not strings are left out.
std::vector<std::string> getSubDeviceUIDs(AudioObjectID id);

// Device discovery, over the device list in its order.
bool hasAggregatePrefix(std::string_view uid);
bool hasBlackHoleMarker(std::string_view name);
std::optional<DeviceRecord> findBlackHole();
std::optional<AudioObjectID> findExistingOvraDevice();

// The format of a device's input streams, as its IO proc is handed them.
struct StreamFormat {
    uint32_t rate = 0;
    uint32_t channels = 0;  // of all its input streams together
};
// A property that lists object ids; the read's status when it fails.
OSStatus readIDs(AudioObjectID object, const AudioObjectPropertyAddress& address, std::vector<AudioObjectID>& ids);
// 32-bit float linear PCM, interleaved or not, any channels, one rate: the
// read's status, or kAudioDeviceUnsupportedFormatError for any other.
OSStatus readInputFormat(AudioObjectID device, StreamFormat& format);
// The first input stream of a device; kAudioObjectUnknown when it lists none.
AudioObjectID firstInputStream(AudioObjectID device);

// What a device says lies between the air and its time stamps, in frames at
// its rate: its latency ('ltnc') and safety offset ('saft') in one scope,
// and its first stream's latency in that scope. One that cannot be read
// counts 0.
struct DeviceDelays {
    uint32_t latency = 0;
    uint32_t safetyOffset = 0;
    uint32_t streamLatency = 0;
};
DeviceDelays readDeviceDelays(AudioObjectID device, AudioObjectPropertyScope scope);
uint64_t totalFrames(const DeviceDelays& delays);
