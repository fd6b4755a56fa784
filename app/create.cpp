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

// A sub-device entry: its UID, and for a device that follows the main
// sub-device's clock, drift compensation on.
CFRef<CFDictionaryRef> makeSubDevice(const std::string& uid, bool drift) {
    CFRef<CFStringRef> value = makeString(uid);
    const SInt64 one = 1;
    CFRef<CFNumberRef> driftOn(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &one));
    const void* keys[] = {CFSTR(kAudioSubDeviceUIDKey), CFSTR(kAudioSubDeviceDriftCompensationKey)};
    const void* values[] = {value.get(), driftOn.get()};
    return CFRef<CFDictionaryRef>(CFDictionaryCreate(kCFAllocatorDefault, keys, values, drift ? 2 : 1,
                                                     &kCFTypeDictionaryKeyCallBacks,
                                                     &kCFTypeDictionaryValueCallBacks));
}

// How the aggregate lays out its sub-devices: the one setting to change when
// a Mac measures otherwise. Stacked (1), every sub-device is fed the same
// data, so what the system plays to channels 1 and 2 reaches the real output
// and BlackHole alike. Side by side (0), BlackHole's channels would follow
// the real output's and system sound would never reach it. Either way the
// real output is the main sub-device (the clock) and BlackHole follows it
// with drift compensation, so long recordings do not click.
constexpr SInt64 kStacked = 1;

// The aggregate: public, the real output first and BlackHole second, laid
// out as above; everything else is left to the audio system's defaults.
CFRef<CFDictionaryRef> makeDescription(const std::string& realOutputUID, const std::string& blackHoleUID) {
    CFRef<CFStringRef> name = makeString(kAggregateName);
    CFRef<CFStringRef> uid = makeString(kAggregateUID);
    const SInt64 zero = 0;
    CFRef<CFNumberRef> isPrivate(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &zero));
    CFRef<CFNumberRef> isStacked(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &kStacked));
    CFRef<CFStringRef> mainUID = makeString(realOutputUID);
    CFRef<CFDictionaryRef> first = makeSubDevice(realOutputUID, false);
    CFRef<CFDictionaryRef> second = makeSubDevice(blackHoleUID, true);
    const void* subDevices[] = {first.get(), second.get()};
    CFRef<CFArrayRef> subDeviceList(CFArrayCreate(kCFAllocatorDefault, subDevices, 2, &kCFTypeArrayCallBacks));

    const void* keys[] = {
        CFSTR(kAudioAggregateDeviceNameKey),          CFSTR(kAudioAggregateDeviceUIDKey),
        CFSTR(kAudioAggregateDeviceIsPrivateKey),     CFSTR(kAudioAggregateDeviceIsStackedKey),
        CFSTR(kAudioAggregateDeviceMainSubDeviceKey), CFSTR(kAudioAggregateDeviceSubDeviceListKey),
    };
    const void* values[] = {name.get(), uid.get(), isPrivate.get(), isStacked.get(), mainUID.get(),
                            subDeviceList.get()};
    return CFRef<CFDictionaryRef>(CFDictionaryCreate(kCFAllocatorDefault, keys, values, 6,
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
        // Destroying the default output lets the audio system pick another,
        // the first device that plays, which need not be the user's; and when
        // the destroy is slow, this create fails and the next run would take
        // that device for the real output. Put the user's output back first.
        if (*earlier == defaultOutput && realOutput != defaultOutput) setDefaultOutput(realOutput);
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
