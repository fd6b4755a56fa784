// The five HAL calls of the simulated audio system.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "objects.h"
#include "run.h"
#include "simaudio/CoreAudio.h"
#include "simaudio/Files.h"
#include "taps.h"
#include "text.h"

using namespace simaudio::detail;

namespace {

// Answers property size, get and set calls, aggregate creation and destruction, and a
// file-existence query from a simulated world of devices. Each entry point takes a CallGuard, lets
// an inner function work out the result, and adds a trace line when tracing is on. The inner HAL
// functions fetch the live world first; the property ones then offer the address to the tap code
// before trying the system object and the devices. Configured delays and faults are applied along
// the way, and their place among the argument checks decides which error a caller sees. Changes to
// the world go through commit, whose status is passed back.
constexpr UInt32 listHeaderBytes = offsetof(AudioBufferList, mBuffers);

// Holds the fields that size, get and set lines share. A null address is still traced, just
// without selector, scope and element, because the inner functions refuse such a call with a
// status.
Json propertyLine(const char* op, AudioObjectID object, const AudioObjectPropertyAddress* address,
                  UInt32 qualifierSize) {
    Json line = traceLine(op);
    line["object"] = object;
    if (address != nullptr) {
        line["selector"] = fourCharacters(address->mSelector);
        line["scope"] = fourCharacters(address->mScope);
        line["element"] = address->mElement;
    }
    line["qualifierSize"] = qualifierSize;
    return line;
}

// Waits as the world's delaysMs asks before a call answers; the world is
// then made current again, as the call answers at the end of the wait.
void waitBeforeAnswer(World& world, int64_t Delays::*kind) {
    // The member pointer picks which delay applies. With none set the function returns at once and
    // leaves the world as it was.
    if (world.delays.*kind <= 0) return;
    waitMs(world.delays.*kind);
    // Reads the clock anew, since destructions may have come due during the wait. Callers
    // therefore look a device up after waiting and keep no Device pointer from before.
    world.completeDestructions(wallClockMs());
}

// A property call on a device waits before anything of the device is looked at.
void waitIfDevice(World& world, AudioObjectID object) {
    // This lookup only decides whether to wait; its result is dropped, and the caller searches
    // again afterwards. An id that names no device is answered without delay.
    if (world.find(object) != nullptr) waitBeforeAnswer(world, &Delays::deviceGet);
}

// A right selector under another scope or element is no match, so the default output asked for
// under the output scope ends as an unknown property.
bool isSystemProperty(const AudioObjectPropertyAddress& address, UInt32 selector) {
    return address.mSelector == selector && address.mScope == kAudioObjectPropertyScopeGlobal && address.mElement == 0;
}

enum class DeviceProperty { none, uid, name, transport, outputStreams, inputStreams, subdevices, delay };

// Reduces an address to the one thing it asks of a device, so that size, get and set agree on
// which addresses exist. It looks at the address alone: whether this device has the property, as
// with sub-devices, is left to the caller.
DeviceProperty deviceProperty(const AudioObjectPropertyAddress& address) {
    // Devices answer for the main element only; per-channel elements count as unknown.
    if (address.mElement != 0) return DeviceProperty::none;
    bool global = address.mScope == kAudioObjectPropertyScopeGlobal;
    switch (address.mSelector) {
        case kAudioDevicePropertyDeviceUID:
            return global ? DeviceProperty::uid : DeviceProperty::none;
        case kAudioObjectPropertyName:
            return global ? DeviceProperty::name : DeviceProperty::none;
        case kAudioAggregateDevicePropertyFullSubDeviceList:
            return global ? DeviceProperty::subdevices : DeviceProperty::none;
        case kAudioDevicePropertyTransportType:
            return global ? DeviceProperty::transport : DeviceProperty::none;
        // Has no global form: the scope has to say whether output or input buffers are meant.
        case kAudioDevicePropertyStreamConfiguration:
            if (address.mScope == kAudioObjectPropertyScopeOutput) return DeviceProperty::outputStreams;
            if (address.mScope == kAudioObjectPropertyScopeInput) return DeviceProperty::inputStreams;
            return DeviceProperty::none;
        case kAudioDevicePropertyLatency:
        case kAudioDevicePropertySafetyOffset:
            return address.mScope == kAudioObjectPropertyScopeInput || address.mScope == kAudioObjectPropertyScopeOutput
                       ? DeviceProperty::delay
                       : DeviceProperty::none;
        default:
            return DeviceProperty::none;
    }
}

// A device's delay in frames that a 'ltnc' or 'saft' address names, by its
// scope: input or output.
UInt32 delayOf(const Device& device, const AudioObjectPropertyAddress& address) {
    // Any selector other than latency is taken as the safety offset, so call this only for
    // addresses that deviceProperty classed as delay.
    const bool input = address.mScope == kAudioObjectPropertyScopeInput;
    if (address.mSelector == kAudioDevicePropertyLatency) return input ? device.inputLatency : device.outputLatency;
    return input ? device.inputSafetyOffset : device.outputSafetyOffset;
}

// Counts from the offset of the first entry, not from sizeof the list, which already includes one.
// On a 64-bit build two buffers need 8 + 2 * 16 = 40 bytes, and none need 8.
UInt32 streamListBytes(size_t buffers) { return listHeaderBytes + static_cast<UInt32>(buffers * sizeof(AudioBuffer)); }

// The devices this process sees, in list order: a private aggregate only its owner.
std::vector<AudioObjectID> visibleDevices(const World& world) {
    std::vector<AudioObjectID> ids;
    for (const Device& device : world.devices) {
        // Size and get both count from this filter, so a private aggregate of another process does
        // not show up as a gap between the two.
        if (visible(device)) ids.push_back(device.id);
    }
    return ids;
}

// Gives the bytes a matching get would need. On an error status from this function's own checks,
// *outSize is left as the caller had it.
OSStatus sizeOf(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                const void* qualifier, UInt32* outSize) {
    World* world = liveWorld();
    // Comes before the argument checks, so without a world even a malformed call reports that the
    // system is not running.
    if (world == nullptr) return kAudioHardwareNotRunningError;
    if (address == nullptr || outSize == nullptr) return kAudio_ParamError;
    // A value here is the final answer, error or not; an empty optional means the address is not
    // for the tap code and the search goes on.
    if (auto status = tapsSize(*world, object, *address, qualifierSize, qualifier, outSize)) return *status;
    if (object == kAudioObjectSystemObject) {
        // Neither delayed nor open to a fault here; both belong to the get of this property.
        if (isSystemProperty(*address, kAudioHardwarePropertyDefaultOutputDevice)) {
            *outSize = sizeof(AudioObjectID);
            return noErr;
        }
        if (isSystemProperty(*address, kAudioHardwarePropertyDevices)) {
            waitBeforeAnswer(*world, &Delays::devicesSize);
            // A fault replaces the answer altogether. The extra bytes added below make the size
            // promise more than get delivers: three visible devices with 8 extra bytes report 20
            // instead of 12.
            if (world->faults.devicesSize) return *world->faults.devicesSize;
            *outSize = static_cast<UInt32>(visibleDevices(*world).size() * sizeof(AudioObjectID)) +
                       world->faults.devicesSizeExtraBytes;
            return noErr;
        }
        return kAudioHardwareUnknownPropertyError;
    }
    waitIfDevice(*world, object);
    Device* device = world->find(object);
    // A device hidden from this process gives the same error as an id that does not exist, so the
    // status does not reveal it.
    if (device == nullptr || !visible(*device)) return kAudioHardwareBadObjectError;
    switch (deviceProperty(*address)) {
        case DeviceProperty::uid:
        case DeviceProperty::name:
            *outSize = sizeof(CFStringRef);
            return noErr;
        case DeviceProperty::transport:
            if (device->faults.transport) return *device->faults.transport;
            *outSize = sizeof(UInt32);
            return noErr;
        case DeviceProperty::subdevices:
            // Leaves the switch for the unknown-property status at the end, as a plain device has
            // no sub-device list.
            if (!device->aggregate) break;
            if (device->faults.subdevices) return *device->faults.subdevices;
            *outSize = sizeof(CFArrayRef);
            return noErr;
        case DeviceProperty::outputStreams:
            // The world can also put a made-up byte count in place of the real one. Get ignores
            // that number and still demands the room its real buffers need.
            if (device->faults.outputSize) return *device->faults.outputSize;
            *outSize = device->faults.outputSizeBytes.value_or(streamListBytes(device->output.size()));
            return noErr;
        case DeviceProperty::inputStreams:
            *outSize = streamListBytes(device->input.size());
            return noErr;
        case DeviceProperty::delay:
            *outSize = sizeof(UInt32);
            return noErr;
        case DeviceProperty::none:
            break;
    }
    return kAudioHardwareUnknownPropertyError;
}

// Too small a buffer is reported before a configured fault, so the fault shows only to callers
// that pass enough room.
OSStatus readString(const std::optional<std::u16string>& text, const std::optional<OSStatus>& fault, UInt32* ioSize,
                    void* outData) {
    if (*ioSize < sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
    if (fault) return *fault;
    // A device without this text yields a null reference together with noErr, so callers must test
    // the reference as well as the status. A string made here is a new object for the caller to
    // release.
    CFStringRef ref = text ? newString(*text) : nullptr;
    // Copied as bytes because outData is untyped and may not be aligned for a pointer.
    std::memcpy(outData, &ref, sizeof ref);
    *ioSize = sizeof ref;
    return noErr;
}

OSStatus readSubDevices(const Device& device, UInt32* ioSize, void* outData) {
    if (*ioSize < sizeof(CFArrayRef)) return kAudioHardwareBadPropertySizeError;
    if (device.faults.subdevices) return *device.faults.subdevices;
    // Lists UIDs as stored. For an aggregate made by createAggregate these are the ones its
    // description named, including those that match no existing device.
    CFArrayRef ref = newStringArray(device.subdevices);
    std::memcpy(outData, &ref, sizeof ref);
    *ioSize = sizeof ref;
    return noErr;
}

// Writes a variable-length buffer list into the caller's memory. Channels {2, 2} on a 64-bit build
// give a count of 2 at offset 0 and entries at offsets 8 and 24, 40 bytes in all.
OSStatus readStreams(const std::vector<UInt32>& channels, UInt32* ioSize, void* outData) {
    UInt32 needed = streamListBytes(channels.size());
    // A larger buffer is fine, and the size is then lowered to what was written; a smaller one is
    // refused whole, with no partial list.
    if (*ioSize < needed) return kAudioHardwareBadPropertySizeError;
    auto* bytes = static_cast<unsigned char*>(outData);
    UInt32 count = static_cast<UInt32>(channels.size());
    std::memcpy(bytes + offsetof(AudioBufferList, mNumberBuffers), &count, sizeof count);
    for (size_t i = 0; i < channels.size(); ++i) {
        AudioBuffer buffer = {channels[i], 0, nullptr};
        std::memcpy(bytes + listHeaderBytes + i * sizeof(AudioBuffer), &buffer, sizeof buffer);
    }
    *ioSize = needed;
    return noErr;
}

OSStatus read(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
             const void* qualifier, UInt32* ioSize, void* outData) {
    World* world = liveWorld();
    if (world == nullptr) return kAudioHardwareNotRunningError;
    // A null outData passes when the size is 0. The fixed-size reads then fail their size check,
    // and the device list copies nothing.
    if (address == nullptr || ioSize == nullptr || (outData == nullptr && *ioSize > 0)) return kAudio_ParamError;
    if (auto status = tapsRead(*world, object, *address, qualifierSize, qualifier, ioSize, outData)) return *status;
    if (object == kAudioObjectSystemObject) {
        if (isSystemProperty(*address, kAudioHardwarePropertyDefaultOutputDevice)) {
            waitBeforeAnswer(*world, &Delays::defaultOutputGet);
            // Tested after the wait but before the fault, so a buffer that is too small hides a
            // configured fault.
            if (*ioSize < sizeof(AudioObjectID)) return kAudioHardwareBadPropertySizeError;
            if (world->faults.defaultOutputGet) return *world->faults.defaultOutputGet;
            std::memcpy(outData, &world->defaultOutput, sizeof(AudioObjectID));
            *ioSize = sizeof(AudioObjectID);
            return noErr;
        }
        if (isSystemProperty(*address, kAudioHardwarePropertyDevices)) {
            waitBeforeAnswer(*world, &Delays::devicesGet);
            if (world->faults.devicesGet) return *world->faults.devicesGet;
            const std::vector<AudioObjectID> listed = visibleDevices(*world);
            size_t available = listed.size();
            // Subtracts no more than there is, as the count is unsigned and would wrap: two
            // devices short by five leave 0.
            available -= std::min<size_t>(available, world->faults.devicesShortBy);
            // Only whole ids are copied, and a short buffer is no error: room for 10 bytes takes
            // two ids and reports 8. Callers learn the real count from the returned size.
            size_t count = std::min<size_t>(available, *ioSize / sizeof(AudioObjectID));
            auto* ids = static_cast<unsigned char*>(outData);
            for (size_t i = 0; i < count; ++i) {
                std::memcpy(ids + i * sizeof(AudioObjectID), &listed[i], sizeof(AudioObjectID));
            }
            *ioSize = static_cast<UInt32>(count * sizeof(AudioObjectID));
            return noErr;
        }
        return kAudioHardwareUnknownPropertyError;
    }
    waitIfDevice(*world, object);
    Device* device = world->find(object);
    if (device == nullptr || !visible(*device)) return kAudioHardwareBadObjectError;
    switch (deviceProperty(*address)) {
        case DeviceProperty::uid:
            return readString(device->uid, device->faults.uid, ioSize, outData);
        case DeviceProperty::name:
            return readString(device->name, device->faults.name, ioSize, outData);
        case DeviceProperty::transport:
            if (*ioSize < sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
            if (device->faults.transport) return *device->faults.transport;
            std::memcpy(outData, &device->transport, sizeof(UInt32));
            *ioSize = sizeof(UInt32);
            return noErr;
        case DeviceProperty::subdevices:
            if (!device->aggregate) break;
            return readSubDevices(*device, ioSize, outData);
        case DeviceProperty::outputStreams:
            // Here the fault comes before the size check, the other way round from the string and
            // transport reads, so it wins even over a buffer that is too small.
            if (device->faults.outputGet) return *device->faults.outputGet;
            return readStreams(device->output, ioSize, outData);
        case DeviceProperty::inputStreams:
            return readStreams(device->input, ioSize, outData);
        case DeviceProperty::delay: {
            if (*ioSize < sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
            const UInt32 frames = delayOf(*device, *address);
            std::memcpy(outData, &frames, sizeof frames);
            *ioSize = sizeof frames;
            return noErr;
        }
        case DeviceProperty::none:
            break;
    }
    return kAudioHardwareUnknownPropertyError;
}

// The default output is the one property set here; other addresses that the tap code leaves alone
// end in an error that tells read-only from unknown.
OSStatus write(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32 size, const void* data) {
    World* world = liveWorld();
    if (world == nullptr) return kAudioHardwareNotRunningError;
    if (address == nullptr || (data == nullptr && size > 0)) return kAudio_ParamError;
    if (auto status = tapsWrite(*world, object, *address, size, data)) return *status;
    if (object != kAudioObjectSystemObject) {
        if (world->find(object) == nullptr || !visible(*world->find(object))) return kAudioHardwareBadObjectError;
        // A property the device address table knows exists but cannot be set; anything else is
        // unknown. Sub-devices count as known even on a plain device, since only the address is
        // looked at.
        return deviceProperty(*address) == DeviceProperty::none ? kAudioHardwareUnknownPropertyError
                                                                : kAudioHardwareIllegalOperationError;
    }
    if (isSystemProperty(*address, kAudioHardwarePropertyDevices)) return kAudioHardwareIllegalOperationError;
    if (!isSystemProperty(*address, kAudioHardwarePropertyDefaultOutputDevice)) {
        return kAudioHardwareUnknownPropertyError;
    }
    waitBeforeAnswer(*world, &Delays::defaultOutputSet);
    // Wins over the checks below, so a configured fault is returned whatever size or id was
    // passed.
    if (world->faults.defaultOutputSet) return *world->faults.defaultOutputSet;
    // Must match exactly, while a read accepts any buffer that is large enough.
    if (size != sizeof(AudioObjectID)) return kAudioHardwareBadPropertySizeError;
    AudioObjectID id;
    std::memcpy(&id, data, sizeof id);
    Device* device = world->find(id);
    // The object addressed was the system object, which is valid; the bad id is in the data, hence
    // the device error and not the object one.
    if (device == nullptr || !visible(*device)) return kAudioHardwareBadDeviceError;
    // A device being destroyed can still be found for a while, but it may not become the default
    // any more.
    if (device->destroyedAtMs) return kAudioHardwareBadObjectError;
    if (device->faults.setDefault) return *device->faults.setDefault;
    if (!device->hasOutputChannels()) return kAudioHardwareIllegalOperationError;
    // A new device needs time before it can be the default. With a latency of 200 ms and creation
    // at 1000, a set at 1150 is refused and one at 1200 goes through. Devices without a creation
    // time skip this.
    if (device->createdAtMs && wallClockMs() - *device->createdAtMs < world->createLatencyMs) {
        return kAudioHardwareIllegalOperationError;
    }
    // Captures the id and not the Device pointer, so the change does not depend on where the
    // device is stored.
    return commit([id](World& w) { w.defaultOutput = id; });
}

// What an aggregate description asks for.
struct Description {
    std::u16string uid;
    std::optional<std::u16string> name;
    std::vector<std::u16string> subdevices;
    bool stacked = false;
    std::optional<std::u16string> master;
    std::vector<std::u16string> taps;  // the UIDs of the process taps it holds
    bool isPrivate = false;
    Json aggregate;
};

// nullopt for a description the platform would refuse.
std::optional<Description> readDescription(CFDictionaryRef ref) {
    const Object* dictionary = lookup(ref);
    if (dictionary == nullptr || dictionary->dead || dictionary->kind != Kind::dictionary) return std::nullopt;
    // Gives null for a missing, dead or non-string value alike. Required keys turn that into a
    // refusal, while optional ones are treated as absent.
    auto string = [](CFTypeRef value) -> const Object* {
        const Object* object = lookup(value);
        return object != nullptr && !object->dead && object->kind == Kind::string ? object : nullptr;
    };
    const Object* uid = string(dictionaryValue(*dictionary, u"uid"));
    const Object* list = lookup(dictionaryValue(*dictionary, u"subdevices"));
    // Both keys are required, but the array may be empty, so an aggregate that holds only taps can
    // be described.
    if (uid == nullptr || list == nullptr || list->dead || list->kind != Kind::array) return std::nullopt;
    Description description;
    description.uid = uid->text;
    if (const Object* name = string(dictionaryValue(*dictionary, u"name"))) description.name = name->text;
    // The UIDs of an array of dictionaries that each hold a string "uid"
    // (sub-devices, taps), and the same as JSON; false for anything else.
    auto uidsOf = [&](const Object& array, std::vector<std::u16string>& uids, Json& json) {
        // Set before the loop so that an empty list is recorded as [] and not as null.
        json = Json::array();
        for (CFTypeRef item : array.values) {
            const Object* entry = lookup(item);
            // One bad entry rejects the whole description; the UIDs gathered up to then are
            // dropped with it.
            if (entry == nullptr || entry->dead || entry->kind != Kind::dictionary) return false;
            const Object* entryUID = string(dictionaryValue(*entry, u"uid"));
            if (entryUID == nullptr) return false;
            uids.push_back(entryUID->text);
            json.push_back(jsonText(entryUID->text));
        }
        return true;
    };
    Json subdevices;
    if (!uidsOf(*list, description.subdevices, subdevices)) return std::nullopt;
    description.aggregate = Json::object();
    for (const char* key : {"private", "stacked"}) {
        CFTypeRef value = dictionaryValue(*dictionary, utf16FromUtf8(key).value());
        const Object* number = lookup(value);
        // A flag given as anything but a number is left out without an error and then reads as 0
        // below.
        if (number != nullptr && !number->dead && number->kind == Kind::number) {
            description.aggregate[key] = number->number;
        }
    }
    description.stacked = description.aggregate.value("stacked", SInt64{0}) != 0;
    if (const Object* master = string(dictionaryValue(*dictionary, u"master"))) {
        description.master = master->text;
        description.aggregate["master"] = jsonText(master->text);
    }
    description.aggregate["subdevices"] = std::move(subdevices);
    description.isPrivate = description.aggregate.value("private", SInt64{0}) != 0;
    // Unlike the flags, a "taps" value that is present but malformed refuses the description. The
    // key reaches the JSON only if it was given, even when its list is empty.
    if (const Object* taps = lookup(dictionaryValue(*dictionary, u"taps"))) {
        Json uids;
        if (taps->dead || taps->kind != Kind::array || !uidsOf(*taps, description.taps, uids)) return std::nullopt;
        description.aggregate["taps"] = std::move(uids);
    }
    return description;
}

// Side by side, the output buffers of the sub-devices that exist, in order.
// Stacked, every sub-device plays the same data: the main sub-device's
// buffers, or the first existing sub-device's when "master" names none.
std::vector<UInt32> aggregateOutput(const World& world, const Description& description) {
    // Pointers into the world's device vector, good only while that vector is unchanged, as it is
    // throughout this function.
    std::vector<const Device*> present;
    for (const std::u16string& sub : description.subdevices) {
        auto found = world.byUID.find(sub);
        // A UID without a device is passed over, so naming an absent sub-device is no error and
        // just adds no output.
        if (found != world.byUID.end()) present.push_back(&world.devices[found->second]);
    }
    std::vector<UInt32> output;
    if (description.stacked) {
        if (present.empty()) return output;
        // Fallback for a missing "master", and also for one that matches none of the sub-devices
        // present.
        const Device* main = present.front();
        for (const Device* device : present) {
            if (description.master && device->uid == description.master) {
                main = device;
                break;
            }
        }
        return main->output;
    }
    // Sub-devices with buffers {2} and {1, 1} give {2, 1, 1} side by side; stacked with no master
    // they give just {2}.
    for (const Device* device : present) output.insert(output.end(), device->output.begin(), device->output.end());
    return output;
}

// Checks the request, builds the device and its JSON form apart from the world, then adds both in
// one commit.
OSStatus createAggregate(CFDictionaryRef ref, AudioObjectID* outID) {
    World* world = liveWorld();
    if (world == nullptr) return kAudioHardwareNotRunningError;
    waitBeforeAnswer(*world, &Delays::create);
    // Checked before the arguments, so a configured failure is returned even for a description
    // that would be refused.
    if (world->faults.create) return *world->faults.create;
    if (outID == nullptr) return kAudio_ParamError;
    auto description = readDescription(ref);
    if (!description) return kAudio_ParamError;
    if (world->uidTaken(description->uid)) return kAudioHardwareIllegalOperationError;
    // Kept in 64 bits so that counting past the largest 32-bit id is noticed below and does not
    // wrap to 0. If the next id is 70 and 70 and 71 are taken, the device gets 72.
    uint64_t id = world->nextID;
    while (id <= 0xFFFFFFFFu && world->find(static_cast<AudioObjectID>(id)) != nullptr) ++id;
    if (id > 0xFFFFFFFFu) return kAudioHardwareIllegalOperationError;

    Device device;
    device.id = static_cast<AudioObjectID>(id);
    device.uid = description->uid;
    device.name = description->name;
    // Worked out once, at creation: the stored layout is a copy and does not follow later changes
    // to the sub-devices.
    device.output = aggregateOutput(*world, *description);
    device.aggregate = true;
    device.transport = kAudioDeviceTransportTypeAggregate;
    device.subdevices = description->subdevices;
    device.tapUIDs = description->taps;
    device.isPrivate = description->isPrivate;
    device.owner = ::getpid();
    // A tap's aggregate, or a private one, dies with its owner.
    if (!device.tapUIDs.empty() || device.isPrivate) description->aggregate["owner"] = device.owner;
    // A tap's format is the default output's rate, and so is its aggregate's.
    if (!device.tapUIDs.empty()) {
        // Copied at this moment, so a later change of default output leaves this aggregate as it
        // is. With no default output the fields keep their initial values.
        if (const Device* output = world->find(world->defaultOutput)) {
            device.rate = output->rate;
            device.ioBufferFrames = output->ioBufferFrames;
        }
    }
    // Also starts the period during which write refuses this device as the default output.
    device.createdAtMs = wallClockMs();
    // Repeats the device's fields as JSON, so a field added to one form needs adding to the other.
    // A missing name is written as null, and the rate only for an aggregate with taps.
    device.raw = Json::object();
    device.raw["id"] = device.id;
    device.raw["uid"] = jsonText(*device.uid);
    device.raw["name"] = device.name ? jsonText(*device.name) : Json(nullptr);
    device.raw["output"] = device.output;
    device.raw["aggregate"] = description->aggregate;
    device.raw["createdAtMs"] = *device.createdAtMs;
    if (!device.tapUIDs.empty()) device.raw["rate"] = device.rate;

    OSStatus status = commit([&](World& w) {
        // Moves the device away, so from here on its id and UID are read from the stored copy.
        w.devices.push_back(std::move(device));
        // Both indexes hold positions in the vector, so they are filled after the push, when the
        // new device is at size - 1.
        w.byID.emplace(w.devices.back().id, w.devices.size() - 1);
        w.byUID.emplace(*w.devices.back().uid, w.devices.size() - 1);
        // Continues after the id actually used, which may lie beyond the old counter if taken ids
        // were skipped.
        w.nextID = id + 1;
    });
    // The caller's variable is written only once the commit has succeeded.
    if (status == noErr) *outID = static_cast<AudioObjectID>(id);
    return status;
}

OSStatus destroyAggregate(AudioObjectID id) {
    World* world = liveWorld();
    if (world == nullptr) return kAudioHardwareNotRunningError;
    waitBeforeAnswer(*world, &Delays::destroy);
    if (world->faults.destroy) return *world->faults.destroy;
    Device* device = world->find(id);
    // A second destroy fails here even while the device can still be found, because its
    // destruction time is already set.
    if (device == nullptr || device->destroyedAtMs || !visible(*device)) return kAudioHardwareBadObjectError;
    if (!device->aggregate) return kAudioHardwareIllegalOperationError;
    // One reading of the clock serves both the mark and the completion, so the two cannot disagree
    // about the time.
    int64_t now = wallClockMs();
    return commit([id, now](World& w) {
        w.markDestroyed(*w.find(id), now);
        if (w.defaultOutput == id) {
            // Stays 0 if no other device qualifies; otherwise the first in list order that is not
            // being destroyed and has output channels takes over.
            w.defaultOutput = 0;
            for (const Device& other : w.devices) {
                if (other.id != id && !other.destroyedAtMs && other.hasOutputChannels()) {
                    w.defaultOutput = other.id;
                    break;
                }
            }
        }
        // Finishes whatever destructions are due at this time within the same commit, after the
        // new default has been chosen.
        w.completeDestructions(now);
    });
}

}  // namespace

extern "C" {

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* outDataSize) {
    // Lives until the function returns, so it covers the configured wait and the trace line as
    // well as the answer.
    CallGuard guard;
    OSStatus status = sizeOf(inObjectID, inAddress, inQualifierDataSize, inQualifierData, outDataSize);
    if (!tracing()) return status;
    Json line = propertyLine("size", inObjectID, inAddress, inQualifierDataSize);
    line["status"] = status;
    line["bytes"] = outDataSize != nullptr ? *outDataSize : 0;
    trace(line);
    return status;
}

OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* ioDataSize,
                                    void* outData) {
    CallGuard guard;
    // Saved up front because read overwrites the size; the trace shows the room the caller
    // offered, not the bytes it got back.
    UInt32 passed = ioDataSize != nullptr ? *ioDataSize : 0;
    OSStatus status = read(inObjectID, inAddress, inQualifierDataSize, inQualifierData, ioDataSize, outData);
    if (!tracing()) return status;
    Json line = propertyLine("get", inObjectID, inAddress, inQualifierDataSize);
    line["bytes"] = passed;
    line["status"] = status;
    trace(line);
    return status;
}

// The qualifier data is ignored; only its size reaches the trace.
OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void*, UInt32 inDataSize, const void* inData) {
    CallGuard guard;
    OSStatus status = write(inObjectID, inAddress, inDataSize, inData);
    if (!tracing()) return status;
    Json line = propertyLine("set", inObjectID, inAddress, inQualifierDataSize);
    line["bytes"] = inDataSize;
    // Shows the first four bytes as a number whatever the property is, and leaves the field out
    // when there are fewer. The copy avoids an unaligned read.
    if (inData != nullptr && inDataSize >= sizeof(UInt32)) {
        UInt32 value;
        std::memcpy(&value, inData, sizeof value);
        line["value"] = value;
    }
    line["status"] = status;
    trace(line);
    return status;
}

OSStatus AudioHardwareCreateAggregateDevice(CFDictionaryRef inDescription, AudioObjectID* outDeviceID) {
    CallGuard guard;
    OSStatus status = createAggregate(inDescription, outDeviceID);
    if (!tracing()) return status;
    Json line = traceLine("create");
    // Written for refused calls too, so the trace shows what was asked for when the status is an
    // error.
    line["description"] = describe(inDescription);
    line["status"] = status;
    line["id"] = outDeviceID != nullptr ? *outDeviceID : 0;
    trace(line);
    return status;
}

OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID inDeviceID) {
    CallGuard guard;
    OSStatus status = destroyAggregate(inDeviceID);
    if (!tracing()) return status;
    Json line = traceLine("destroy");
    line["id"] = inDeviceID;
    line["status"] = status;
    trace(line);
    return status;
}

Boolean SimFileExistsAtPath(const char* path) {
    // Returns before the guard is taken, so a null path leaves no trace line.
    if (path == nullptr) return false;
    CallGuard guard;
    // Reads the run directly and not through liveWorld, because the query still has an answer when
    // no world is loaded.
    Run& r = run();
    if (r.store.loaded) waitBeforeAnswer(r.store.world, &Delays::exists);
    bool result;
    // An empty list differs from an absent one: with an empty list no path exists, while without a
    // list this machine's file system is asked.
    if (r.store.loaded && r.store.world.files) {
        result = r.store.world.files->count(path) != 0;
    } else {
        struct stat info;
        // A relative path is false without a look at the disk, so the answer does not depend on
        // the current directory. stat follows symbolic links, so a dangling one counts as absent.
        result = path[0] == '/' && ::stat(path, &info) == 0;
    }
    if (!tracing()) return result;
    Json line = traceLine("exists");
    line["path"] = path;
    line["result"] = result;
    trace(line);
    return result;
}

}  // extern "C"
