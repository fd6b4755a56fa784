/*
 * Turns raw property calls on audio objects into plain C++ values. A query builds an address of
 * selector, scope and element, presets its result and passes a buffer with its size in bytes;
 * lists of varying length are asked for their size first. Strings arrive as platform references,
 * which are taken into an owner and copied out as UTF-8. Stream queries go through a shared
 * id-list reader and then ask the streams it names. No state is kept between calls, so two queries
 * may see different device lists.
 */
#include <cstddef>
#include <vector>

#include "audio/cf_ref.h"
#include "audio/devices.h"

namespace {

// The UTF-8 text of a platform string, by its length, so every character is
// kept (U+0000 included) whatever its size; a character UTF-8 cannot carry
// (an unpaired surrogate) becomes '?', so the text stays valid UTF-8.
std::string copyString(CFStringRef string) {
    const CFRange whole = CFRangeMake(0, CFStringGetLength(string));
    CFIndex bytes = 0;
    // With no buffer the call only counts. The range is in UTF-16 units, not bytes: "Aé" has
    // length 2 but needs 3 bytes of UTF-8, so the text cannot be sized from the length.
    CFStringGetBytes(string, whole, kCFStringEncodingUTF8, '?', false, nullptr, 0, &bytes);
    std::string text(static_cast<size_t>(bytes), '\0');
    if (bytes > 0) {
        CFStringGetBytes(string, whole, kCFStringEncodingUTF8, '?', false, reinterpret_cast<UInt8*>(text.data()),
                         bytes, &bytes);
        text.resize(static_cast<size_t>(bytes));
    }
    return text;
}

}  // namespace

std::optional<std::string> getStringProperty(AudioObjectID id, AudioObjectPropertySelector selector) {
    const AudioObjectPropertyAddress address = globalAddress(selector);
    CFStringRef string = nullptr;
    UInt32 size = sizeof(string);
    OSStatus status = AudioObjectGetPropertyData(id, &address, 0, nullptr, &size, &string);
    // Taken into the owner before the status is looked at, so that both returns below leave the
    // reference in the same hands. The text is copied out while the owner still holds it.
    CFRef<CFStringRef> owned(string);
    if (status != noErr || !owned) return std::nullopt;
    return copyString(owned.get());
}

AudioObjectID getDefaultOutputID() {
    const AudioObjectPropertyAddress address = globalAddress(kAudioHardwarePropertyDefaultOutputDevice);
    // The preset is what the caller gets when the call fails without writing an id, since the
    // status is not looked at.
    AudioObjectID id = kAudioObjectUnknown;
    UInt32 size = sizeof(id);
    AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, &id);
    return id;
}

AudioObjectID getDefaultInputID() {
    const AudioObjectPropertyAddress address = globalAddress(kAudioHardwarePropertyDefaultInputDevice);
    AudioObjectID id = kAudioObjectUnknown;
    UInt32 size = sizeof(id);
    if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, &id) != noErr) return kAudioObjectUnknown;
    return id;
}

bool setDefaultOutput(AudioObjectID id) {
    const AudioObjectPropertyAddress address = globalAddress(kAudioHardwarePropertyDefaultOutputDevice);
    // True says only that the call returned noErr; the default is not read back.
    return AudioObjectSetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, sizeof(id), &id) == noErr;
}

std::vector<AudioObjectID> getAllDeviceIDs() {
    const AudioObjectPropertyAddress address = globalAddress(kAudioHardwarePropertyDevices);
    UInt32 size = 0;
    // A failure here leaves size at 0, which gives an empty list.
    AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &address, 0, nullptr, &size);
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID), kAudioObjectUnknown);
    // Rounded down to whole ids, so the call is never offered more room than the vector has: a
    // size of 10 gives 2 ids and 8 bytes. Entries it does not fill stay kAudioObjectUnknown.
    UInt32 bytes = static_cast<UInt32>(ids.size() * sizeof(AudioObjectID));
    AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &bytes, ids.data());
    return ids;
}

std::optional<std::string> getUID(AudioObjectID id) { return getStringProperty(id, kAudioDevicePropertyDeviceUID); }

std::optional<std::string> getName(AudioObjectID id) { return getStringProperty(id, kAudioObjectPropertyName); }

std::optional<UInt32> getTransportType(AudioObjectID id) {
    const AudioObjectPropertyAddress address = globalAddress(kAudioDevicePropertyTransportType);
    UInt32 transport = 0;
    UInt32 size = sizeof(transport);
    if (AudioObjectGetPropertyData(id, &address, 0, nullptr, &size, &transport) != noErr) return std::nullopt;
    return transport;
}

bool isAggregateDevice(AudioObjectID id) {
    const std::optional<UInt32> transport = getTransportType(id);
    // An absent transport type compares unequal to both values, so a failed read answers false
    // without a test of its own.
    return transport == UInt32{kAudioDeviceTransportTypeAggregate} ||
           transport == UInt32{kAudioDeviceTransportTypeAutoAggregate};
}

std::vector<std::string> getSubDeviceUIDs(AudioObjectID id) {
    const AudioObjectPropertyAddress address = globalAddress(kAudioAggregateDevicePropertyFullSubDeviceList);
    CFArrayRef list = nullptr;
    UInt32 size = sizeof(list);
    OSStatus status = AudioObjectGetPropertyData(id, &address, 0, nullptr, &size, &list);
    CFRef<CFArrayRef> owned(list);
    std::vector<std::string> uids;
    // The property hands back an untyped reference, so its type is checked before any array call
    // is made on it.
    if (status != noErr || !owned || CFGetTypeID(owned.get()) != CFArrayGetTypeID()) return uids;
    const CFIndex count = CFArrayGetCount(owned.get());
    for (CFIndex i = 0; i < count; ++i) {
        // Items belong to the array: read, never released here.
        CFTypeRef item = CFArrayGetValueAtIndex(owned.get(), i);
        if (item != nullptr && CFGetTypeID(item) == CFStringGetTypeID()) {
            uids.push_back(copyString(static_cast<CFStringRef>(item)));
        }
    }
    return uids;
}

bool hasOutputChannels(AudioObjectID id) {
    const AudioObjectPropertyAddress address = {kAudioDevicePropertyStreamConfiguration,
                                                kAudioObjectPropertyScopeOutput, kElementMain};
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(id, &address, 0, nullptr, &size) != noErr || size == 0) return false;
    // Whole AudioBufferList elements, so the storage is aligned for one.
    std::vector<AudioBufferList> storage((size + sizeof(AudioBufferList) - 1) / sizeof(AudioBufferList));
    // The storage starts zero-filled, so an answer that leaves the buffer count unwritten reads as
    // no buffers.
    if (AudioObjectGetPropertyData(id, &address, 0, nullptr, &size, storage.data()) != noErr) return false;
    const AudioBufferList& list = storage.front();
    // Never walk past the bytes the query allotted, whatever the count says.
    const size_t header = offsetof(AudioBufferList, mBuffers);
    // Where a list takes 24 bytes, its header 8 and a buffer 16, a size of 40 gives 2 elements and
    // 48 bytes of room, of which (48 - 8) / 16 = 2 buffers fit.
    const size_t room = storage.size() * sizeof(AudioBufferList);
    const size_t fits = room < header ? 0 : (room - header) / sizeof(AudioBuffer);
    const size_t count = list.mNumberBuffers < fits ? list.mNumberBuffers : fits;
    const AudioBuffer* buffers = list.mBuffers;
    for (size_t i = 0; i < count; ++i) {
        // A buffer may be listed with no channels, so a non-zero buffer count alone does not prove
        // that the device can play.
        if (buffers[i].mNumberChannels != 0) return true;
    }
    return false;
}

// Asks for the size, then for the ids. After a failed size query ids is untouched; after a failed
// data query it holds placeholders, so callers must check the status before they use it.
OSStatus readIDs(AudioObjectID object, const AudioObjectPropertyAddress& address, std::vector<AudioObjectID>& ids) {
    UInt32 size = 0;
    OSStatus status = AudioObjectGetPropertyDataSize(object, &address, 0, nullptr, &size);
    if (status != noErr) return status;
    ids.assign(size / sizeof(AudioObjectID), kAudioObjectUnknown);
    if (!ids.empty()) status = AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, ids.data());
    if (status != noErr) return status;
    // The list may shrink between the two calls, and size now holds the bytes really written: 12
    // promised and 8 delivered leaves 2 ids, with no kAudioObjectUnknown at the end.
    ids.resize(size / sizeof(AudioObjectID));
    return noErr;
}

OSStatus readInputFormat(AudioObjectID device, StreamFormat& format) {
    const AudioObjectPropertyAddress streams = {kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput, kElementMain};
    std::vector<AudioObjectID> ids;
    OSStatus status = readIDs(device, streams, ids);
    if (status != noErr) return status;
    if (ids.empty()) return kAudioDeviceUnsupportedFormatError;
    // Gathered in a local and copied out only after the last stream has passed, so a failure
    // part-way leaves the caller's format as it was.
    StreamFormat read;
    for (AudioObjectID stream : ids) {
        const AudioObjectPropertyAddress virtualFormat = globalAddress(kAudioStreamPropertyVirtualFormat);
        AudioStreamBasicDescription description{};
        UInt32 bytes = sizeof description;
        status = AudioObjectGetPropertyData(stream, &virtualFormat, 0, nullptr, &bytes, &description);
        if (status != noErr) return status;
        const bool floats = description.mFormatID == kAudioFormatLinearPCM &&
                            (description.mFormatFlags & kAudioFormatFlagIsFloat) != 0 &&
                            (description.mFormatFlags & kAudioFormatFlagIsBigEndian) == 0 &&
                            description.mBitsPerChannel == 32 && description.mChannelsPerFrame > 0;
        // Written as a negated range so that a NaN rate, which fails both comparisons, is refused
        // too. The upper bound also keeps the conversion to uint32_t in range.
        if (!floats || !(description.mSampleRate >= 1 && description.mSampleRate <= 1e6)) {
            return kAudioDeviceUnsupportedFormatError;
        }
        const auto rate = static_cast<uint32_t>(description.mSampleRate + 0.5);
        // A rate of 0 means that no stream has been read yet, which is unambiguous because
        // accepted rates are at least 1. A mono and a stereo stream, both at 48000, add up to 3
        // channels; 48000 beside 44100 is refused.
        if (read.rate != 0 && read.rate != rate) return kAudioDeviceUnsupportedFormatError;
        read.rate = rate;
        read.channels += description.mChannelsPerFrame;
    }
    format = read;
    return noErr;
}

AudioObjectID firstInputStream(AudioObjectID device) {
    const AudioObjectPropertyAddress streams = {kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput, kElementMain};
    std::vector<AudioObjectID> ids;
    if (readIDs(device, streams, ids) != noErr || ids.empty()) return kAudioObjectUnknown;
    return ids.front();
}

namespace {

uint32_t readFrames(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    UInt32 frames = 0, size = sizeof frames;
    // An unknown object is not asked at all, and an answer of any other size than a UInt32 counts
    // as unreadable.
    if (object == kAudioObjectUnknown || AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &frames) != noErr ||
        size != sizeof frames) {
        return 0;
    }
    return frames;
}

}  // namespace

DeviceDelays readDeviceDelays(AudioObjectID device, AudioObjectPropertyScope scope) {
    DeviceDelays delays;
    delays.latency = readFrames(device, {kAudioDevicePropertyLatency, scope, kElementMain});
    delays.safetyOffset = readFrames(device, {kAudioDevicePropertySafetyOffset, scope, kElementMain});
    const AudioObjectPropertyAddress streams = {kAudioDevicePropertyStreams, scope, kElementMain};
    std::vector<AudioObjectID> ids;
    // Stream latency belongs to the stream object, not the device, so it is asked of the first
    // stream listed in the same scope. A device with no streams there keeps the 0 it started with.
    if (readIDs(device, streams, ids) == noErr && !ids.empty()) {
        delays.streamLatency = readFrames(ids.front(), globalAddress(kAudioStreamPropertyLatency));
    }
    return delays;
}

uint64_t totalFrames(const DeviceDelays& delays) {
    // Widening the first term makes the whole sum 64-bit: 4294967295 + 1 + 0 gives 4294967296
    // instead of wrapping to 0.
    return uint64_t{delays.latency} + delays.safetyOffset + delays.streamLatency;
}
