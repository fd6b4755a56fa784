#include <unistd.h>

#include "app/commands.h"
#include "audio/cf_ref.h"
#include "audio/devices.h"

namespace {

constexpr std::string_view kAggregateName = "Ovra Audio";

// Time the audio system needs to let go of a destroyed aggregate's UID.
constexpr useconds_t kDestroyPauseMicros = 200000;

// Whether a device can stand in for the real output while the default
// output is an aggregate of ours: its own UID, not ours, not BlackHole, and
// able to play. Each test is asked only of a device that passed the ones
// before it.
bool isRealOutput(AudioObjectID id, const std::optional<std::string>& uid) {
    if (!uid || hasAggregatePrefix(*uid)) return false;
    std::optional<std::string> name = getName(id);
    if (!name || hasBlackHoleMarker(*name)) return false;
    return hasOutputChannels(id);
}

// The first device in the list that holds this UID.
std::optional<AudioObjectID> findDeviceByUID(const std::string& uid) {
    for (AudioObjectID id : getAllDeviceIDs()) {
        if (getUID(id) == uid) return id;
    }
    return std::nullopt;
}

// The output the user had before the aggregate became the default: its
// first sub-device, in order, that is listed and qualifies.
std::optional<AudioObjectID> findOwnRealOutput(AudioObjectID aggregate) {
    for (const std::string& uid : getSubDeviceUIDs(aggregate)) {
        std::optional<AudioObjectID> id = findDeviceByUID(uid);
        if (id && isRealOutput(*id, uid)) return id;
    }
    return std::nullopt;
}

// The first device in list order that qualifies.
std::optional<AudioObjectID> findRealOutputDevice() {
    for (AudioObjectID id : getAllDeviceIDs()) {
        if (isRealOutput(id, getUID(id))) return id;
    }
    return std::nullopt;
}

AudioObjectID chooseRealOutput(AudioObjectID defaultOutput) {
    std::optional<std::string> uid = getUID(defaultOutput);
    if (!uid || !hasAggregatePrefix(*uid)) return defaultOutput;
    if (std::optional<AudioObjectID> own = findOwnRealOutput(defaultOutput)) return *own;
    return findRealOutputDevice().value_or(defaultOutput);
}

CFRef<CFStringRef> makeString(std::string_view text) {
    return CFRef<CFStringRef>(CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                                      static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false));
}

CFRef<CFDictionaryRef> makeSubDevice(const std::string& uid) {
    CFRef<CFStringRef> value = makeString(uid);
    const void* keys[] = {CFSTR(kAudioSubDeviceUIDKey)};
    const void* values[] = {value.get()};
    return CFRef<CFDictionaryRef>(CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1,
                                                     &kCFTypeDictionaryKeyCallBacks,
                                                     &kCFTypeDictionaryValueCallBacks));
}

// The aggregate: public, not stacked, the real output first and BlackHole
// second; everything else is left to the audio system's defaults.
CFRef<CFDictionaryRef> makeDescription(const std::string& realOutputUID, const std::string& blackHoleUID) {
    CFRef<CFStringRef> name = makeString(kAggregateName);
    CFRef<CFStringRef> uid = makeString(kAggregateUID);
    const SInt64 zero = 0;
    CFRef<CFNumberRef> isPrivate(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &zero));
    CFRef<CFNumberRef> isStacked(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &zero));
    CFRef<CFDictionaryRef> first = makeSubDevice(realOutputUID);
    CFRef<CFDictionaryRef> second = makeSubDevice(blackHoleUID);
    const void* subDevices[] = {first.get(), second.get()};
    CFRef<CFArrayRef> subDeviceList(CFArrayCreate(kCFAllocatorDefault, subDevices, 2, &kCFTypeArrayCallBacks));

    const void* keys[] = {
        CFSTR(kAudioAggregateDeviceNameKey),     CFSTR(kAudioAggregateDeviceUIDKey),
        CFSTR(kAudioAggregateDeviceIsPrivateKey), CFSTR(kAudioAggregateDeviceIsStackedKey),
        CFSTR(kAudioAggregateDeviceSubDeviceListKey),
    };
    const void* values[] = {name.get(), uid.get(), isPrivate.get(), isStacked.get(), subDeviceList.get()};
    return CFRef<CFDictionaryRef>(CFDictionaryCreate(kCFAllocatorDefault, keys, values, 5,
                                                     &kCFTypeDictionaryKeyCallBacks,
                                                     &kCFTypeDictionaryValueCallBacks));
}

}  // namespace

Reply createCommand() {
    const AudioObjectID defaultOutput = getDefaultOutputID();
    std::optional<DeviceRecord> blackHole = findBlackHole();
    if (!blackHole) return errorReply("BlackHole not found");

    const AudioObjectID realOutput = chooseRealOutput(defaultOutput);
    std::optional<std::string> realOutputUID = getUID(realOutput);
    if (!realOutputUID) return errorReply("no default output");

    if (std::optional<AudioObjectID> earlier = findExistingOvraDevice()) {
        AudioHardwareDestroyAggregateDevice(*earlier);
        usleep(kDestroyPauseMicros);
    }

    CFRef<CFDictionaryRef> description = makeDescription(*realOutputUID, blackHole->uid);
    AudioObjectID aggregate = kAudioObjectUnknown;
    const OSStatus status = AudioHardwareCreateAggregateDevice(description.get(), &aggregate);
    if (status != noErr) return errorReply("create failed (status " + std::to_string(status) + ")");

    const bool outputSet = setDefaultOutput(aggregate);
    return successReply({
        {"deviceID", jsonNumber(aggregate)},
        {"originalOutputID", jsonNumber(realOutput)},
        {"blackholeUID", jsonText(blackHole->uid)},
        {"outputSet", jsonBool(outputSet)},
    });
}
