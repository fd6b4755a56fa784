#include <unistd.h>

#include "app/commands.h"
#include "audio/cf_ref.h"
#include "audio/devices.h"

namespace {

constexpr std::string_view kAggregateName = "Ovra Audio";

// Time the audio system needs to let go of a destroyed aggregate's UID.
constexpr useconds_t kDestroyPauseMicros = 200000;

// Whether a device can be the aggregate's real output when the default
// output cannot: its own UID, not ours, not BlackHole, able to play, and no
// aggregate (an aggregate nested in ours plays nothing). Each test is asked
// only of a device that passed the ones before it.
bool isRealOutput(AudioObjectID id, const std::optional<std::string>& uid) {
    if (!uid || hasAggregatePrefix(*uid)) return false;
    std::optional<std::string> name = getName(id);
    if (!name || hasBlackHoleMarker(*name)) return false;
    return hasOutputChannels(id) && !isAggregateDevice(id);
}

// The first device in the list that holds this UID.
std::optional<AudioObjectID> findDeviceByUID(const std::string& uid) {
    for (AudioObjectID id : getAllDeviceIDs()) {
        if (getUID(id) == uid) return id;
    }
    return std::nullopt;
}

// The output the user plays through in an aggregate (ours left behind, or
// the user's own Multi-Output Device): its first sub-device, in order, that
// is listed and qualifies.
std::optional<AudioObjectID> findSubDeviceRealOutput(AudioObjectID aggregate) {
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

// The two outputs of a create: the aggregate's first sub-device, and the
// device restore gives back.
struct Outputs {
    AudioObjectID real;
    AudioObjectID original;
};

// The real output is the default output, unless it cannot play in ours: our
// own aggregate left behind, any BlackHole (which would be in the aggregate
// twice), or the user's aggregate or Multi-Output Device (which would nest).
// Then it is the device that plays behind it, and absent when no device
// qualifies. Restore gives back what the user had, their BlackHole or
// Multi-Output Device included; for our aggregate left behind, which this
// run destroys, the real output.
std::optional<Outputs> chooseOutputs(AudioObjectID defaultOutput) {
    std::optional<std::string> uid = getUID(defaultOutput);
    if (!uid) return Outputs{defaultOutput, defaultOutput};
    const bool ours = hasAggregatePrefix(*uid);
    std::optional<AudioObjectID> real;
    if (!ours) {
        std::optional<std::string> name = getName(defaultOutput);
        if (name && hasBlackHoleMarker(*name)) {
            real = findRealOutputDevice();
            if (!real) return std::nullopt;
            return Outputs{*real, defaultOutput};
        }
        if (!isAggregateDevice(defaultOutput)) return Outputs{defaultOutput, defaultOutput};
    }
    real = findSubDeviceRealOutput(defaultOutput);
    if (!real) real = findRealOutputDevice();
    if (!real) return std::nullopt;
    return Outputs{*real, ours ? *real : defaultOutput};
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

    const std::optional<Outputs> outputs = chooseOutputs(defaultOutput);
    if (!outputs) return errorReply("no default output");
    const AudioObjectID realOutput = outputs->real;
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
        {"originalOutputID", jsonNumber(outputs->original)},
        {"blackholeUID", jsonText(blackHole->uid)},
        {"outputSet", jsonBool(outputSet)},
    });
}
