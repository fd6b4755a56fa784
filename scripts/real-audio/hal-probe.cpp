// Reads and changes a Mac's audio system through the HAL, independently of
// loopwire, for the real-audio verdict (verdict.sh). It shares no code with
// the tool it checks. macOS only. Every command prints JSON (one value a
// line), a UID or a number, and exits 0, or 1 with the reason on standard
// error.
//
//   hal-probe devices                       one line a device: id, uid, name, channels per output and input buffer, alive
//   hal-probe uids-with-prefix PREFIX       the UIDs that begin with PREFIX, one a line
//   hal-probe uid-of ID                     the UID of the device with that id
//   hal-probe has-input UID                 exits 0 when the device has input channels, 1 otherwise
//   hal-probe transport UID                 its transport type, as its four characters ("virt" for a virtual device)
//   hal-probe input-controls UID            its input's mute and volume (scalar): {"uid","mute","volume"}, null where
//                                           the device has none
//   hal-probe layout UID                    an aggregate's layout: {"uid","stacked","master"} from its composition
//   hal-probe output-channels UID           the number of its output channels, over all its output buffers
//   hal-probe default-output                the default output device's UID
//   hal-probe default-input                 the default input device's UID
//   hal-probe set-default-input UID         makes it the default input; waits until it reads back
//   hal-probe latencies UID                 what it says of its delays, in frames at its nominal rate:
//                                           {"uid","rate","output":{"latency","safetyOffset","streamLatency"},
//                                           "input":{...}}, null where it says nothing
//   hal-probe default-system-output         the default system output (alerts) device's UID
//   hal-probe set-default-output UID        makes it the default output; waits until it reads back
//   hal-probe set-default-system-output UID the same for the system output
//   hal-probe streams UID                   its output and input stream configuration
//   hal-probe subdevices UID                an aggregate's sub-devices, in order (full list, by UID)
//   hal-probe tone FILE                     writes a 2 s, 440 Hz stereo tone (WAV, 48 kHz, -6 dBFS)
//   hal-probe click FILE                    writes 4 s of silence with a one-sample click (-6 dBFS) at 0.5,
//                                           1.5, 2.5 and 3.5 s (stereo WAV, 48 kHz)
//   hal-probe peak UID SECONDS [READY]      records that device's input and prints the peak level and the
//                                           number of input channels it recorded: once its IOProc has run, says
//                                           "ready" on standard error (and creates the file READY), then records
//                                           SECONDS more; ioCycles 0: it never ran
//   hal-probe play-channel UID CHANNEL SECONDS
//                                           plays the 440 Hz tone straight into that device's output channel
//                                           CHANNEL (from 1, over all its output buffers), silence on the others
//   hal-probe aggregate-create UID NAME STACKED SUB_UID...
//                                           makes a public aggregate; waits until it is listed and alive
//   hal-probe aggregate-destroy UID         destroys it; waits until its UID no longer translates to a device
//   hal-probe wait-gone UID SECONDS         waits until no device has that UID
//   hal-probe timings ROUNDS UID_A UID_B    create, set-default and destroy timings of an aggregate of A and B
//
// Process taps, macOS 14.2 and later (hal-probe-tap.mm); on an older macOS
// each says "not available on this macOS" and exits 3:
//   hal-probe tap-create TAP_NAME AGG_UID SECONDS [UNTIL]
//                                           a global stereo tap that excludes no process, unmuted and public, and a
//                                           public aggregate AGG_UID that holds only it (no sub-device, so that no
//                                           device's input mixes in); prints {"tapUUID","tapID","aggregateUID",
//                                           "aggregateID","listedAndAliveMs"} at once, then stays alive for SECONDS
//                                           or until the file UNTIL exists, and ends destroying nothing
//   hal-probe tap-peak SECONDS [READY]      a private tap and a private aggregate that holds only it, in this one
//                                           process, which records its own tap as peak does (the tap's UUID first,
//                                           as "tap UUID" on standard error); both are destroyed afterwards
//   hal-probe taps                          the taps the system lists, one {"id","uid"} a line
//   hal-probe tap-destroy UUID              destroys the tap with that UID; waits until it is no longer listed
//   hal-probe tap-description               a private tap's description ('tdsc') read back and set with a new
//                                           process list (this process), as the tool does: whether a read gives
//                                           the tap's CATapDescription, the retain counts of what it gives
//                                           (see DescriptionTrip), and the processes a read gives after the set;
//                                           the tap's UUID first, as "tap UUID" on standard error
//   hal-probe tap-aggregate-ready ROUNDS    ROUNDS times, a private tap and a private aggregate that holds only
//                                           it, as the tool makes them: the ms from AudioHardwareCreateAggregateDevice's
//                                           return until 'livn' reads 1, until its input 'stm#' lists a stream, and
//                                           until both (polled 2 ms apart, for 5 s at most), min/median/max;
//                                           each tap's UUID as "tap UUID" on standard error
//
// Before anything else it tells the HAL to deliver its notifications on a
// thread of its own (kAudioHardwarePropertyRunLoop set to NULL), as a
// program that never runs a main run loop must, so that its waits see
// devices appear, go and change.
// Built by every CoreAudio build as the target hal-probe.
#include <CoreAudio/CoreAudio.h>
#include <CoreFoundation/CoreFoundation.h>
#include <unistd.h>

#include "hal-probe-tap.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// How long a wait for the audio system goes on before it gives up.
constexpr double kWaitSeconds = 30.0;
constexpr double kPi = 3.14159265358979323846;
// kAudioHardwarePropertyTranslateUIDToDevice ('uidd'), named by the SDK only
// from macOS 12 on; by value, the probe still builds for macOS 11, where the
// HAL answers it with an error and the device list is searched instead.
constexpr AudioObjectPropertySelector kTranslateUIDToDevice = 0x75696464;
constexpr double kToneHz = 440.0;
constexpr double kToneLevel = 0.5;  // -6 dBFS

// Owns one CoreFoundation reference.
class Ref {
public:
    explicit Ref(CFTypeRef ref = nullptr) : ref_(ref) {}
    ~Ref() {
        if (ref_ != nullptr) CFRelease(ref_);
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    CFTypeRef get() const { return ref_; }

private:
    CFTypeRef ref_;
};

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

AudioObjectPropertyAddress address(AudioObjectPropertySelector selector,
                                   AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
    return {selector, scope, 0};  // element 0: the main element
}

std::vector<AudioObjectID> devices() {
    const AudioObjectPropertyAddress where = address(kAudioHardwarePropertyDevices);
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &where, 0, nullptr, &size) != noErr) return {};
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &where, 0, nullptr, &size, ids.data()) != noErr) return {};
    ids.resize(size / sizeof(AudioObjectID));
    return ids;
}

std::optional<std::string> copyText(CFStringRef value) {
    const CFIndex length = CFStringGetLength(value);
    const CFIndex room = CFStringGetMaximumSizeForEncoding(length, kCFStringEncodingUTF8) + 1;
    std::string out(static_cast<size_t>(room), '\0');
    if (!CFStringGetCString(value, out.data(), room, kCFStringEncodingUTF8)) return std::nullopt;
    out.resize(std::strlen(out.c_str()));
    return out;
}

std::optional<std::string> text(AudioObjectID id, AudioObjectPropertySelector selector) {
    const AudioObjectPropertyAddress where = address(selector);
    CFStringRef value = nullptr;
    UInt32 size = sizeof(value);
    const OSStatus status = AudioObjectGetPropertyData(id, &where, 0, nullptr, &size, &value);
    Ref owned(value);
    if (status != noErr || value == nullptr) return std::nullopt;
    return copyText(value);
}

// A property that holds one plain value of type T.
template <class T>
std::optional<T> scalar(AudioObjectID id, AudioObjectPropertySelector selector,
                        AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
    const AudioObjectPropertyAddress where = address(selector, scope);
    T value = 0;
    UInt32 size = sizeof(value);
    if (AudioObjectGetPropertyData(id, &where, 0, nullptr, &size, &value) != noErr) return std::nullopt;
    return value;
}

std::optional<UInt32> number(AudioObjectID id, AudioObjectPropertySelector selector) { return scalar<UInt32>(id, selector); }

// A four-character code as its characters, where they are printable.
std::string fourCharacters(UInt32 code) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>((code >> shift) & 0xFF);
        if (c < 0x20 || c > 0x7E) return std::to_string(code);
        out += c;
    }
    return out;
}

std::vector<UInt32> channels(AudioObjectID id, AudioObjectPropertyScope scope) {
    const AudioObjectPropertyAddress where = address(kAudioDevicePropertyStreamConfiguration, scope);
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(id, &where, 0, nullptr, &size) != noErr || size == 0) return {};
    std::vector<AudioBufferList> storage((size + sizeof(AudioBufferList) - 1) / sizeof(AudioBufferList));
    if (AudioObjectGetPropertyData(id, &where, 0, nullptr, &size, storage.data()) != noErr) return {};
    const AudioBufferList& list = storage.front();
    const size_t fits = (storage.size() * sizeof(AudioBufferList) - offsetof(AudioBufferList, mBuffers)) / sizeof(AudioBuffer);
    std::vector<UInt32> out;
    for (size_t i = 0; i < list.mNumberBuffers && i < fits; ++i) out.push_back(list.mBuffers[i].mNumberChannels);
    return out;
}

std::string jsonString(const std::string& value) {
    std::string out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string list(const std::vector<UInt32>& values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + std::to_string(values[i]);
    return out + "]";
}

std::string list(const std::vector<std::string>& values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + jsonString(values[i]);
    return out + "]";
}

std::string milliseconds(std::optional<double> ms) {
    if (!ms) return "null";
    char out[32];
    std::snprintf(out, sizeof out, "%.1f", *ms);
    return out;
}

CFStringRef newString(const std::string& value) {
    return CFStringCreateWithCString(kCFAllocatorDefault, value.c_str(), kCFStringEncodingUTF8);
}

// The device that has this UID: asked of the HAL's own translation, which
// answers kAudioObjectUnknown once a destroyed device is really gone.
std::optional<AudioObjectID> deviceWithUID(const std::string& uid) {
    Ref key(newString(uid));
    CFStringRef qualifier = static_cast<CFStringRef>(key.get());
    const AudioObjectPropertyAddress where = address(kTranslateUIDToDevice);
    AudioObjectID id = kAudioObjectUnknown;
    UInt32 size = sizeof(id);
    if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &where, sizeof(qualifier), &qualifier, &size, &id) == noErr) {
        if (id == kAudioObjectUnknown) return std::nullopt;
        return id;
    }
    // Systems without the translation: the device list.
    for (AudioObjectID each : devices()) {
        if (text(each, kAudioDevicePropertyDeviceUID) == uid) return each;
    }
    return std::nullopt;
}

std::optional<AudioObjectID> requireDevice(const std::string& uid) {
    std::optional<AudioObjectID> id = deviceWithUID(uid);
    if (!id) std::fprintf(stderr, "hal-probe: no device with UID %s\n", uid.c_str());
    return id;
}

bool listed(AudioObjectID id) {
    std::vector<AudioObjectID> all = devices();
    return std::find(all.begin(), all.end(), id) != all.end();
}

std::optional<AudioObjectID> defaultDevice(AudioObjectPropertySelector selector) {
    std::optional<UInt32> id = number(kAudioObjectSystemObject, selector);
    if (!id || *id == kAudioObjectUnknown) return std::nullopt;
    return *id;
}

// Sets a default device and waits until it reads back: the milliseconds
// that took, or nullopt when it never did.
std::optional<double> setDefault(AudioObjectPropertySelector selector, AudioObjectID id) {
    const AudioObjectPropertyAddress where = address(selector);
    const Clock::time_point start = Clock::now();
    const OSStatus status = AudioObjectSetPropertyData(kAudioObjectSystemObject, &where, 0, nullptr, sizeof(id), &id);
    if (status != noErr) {
        std::fprintf(stderr, "hal-probe: setting the default device failed (%d)\n", static_cast<int>(status));
        return std::nullopt;
    }
    while (msSince(start) < kWaitSeconds * 1000) {
        if (defaultDevice(selector) == id) return msSince(start);
        pause(5);
    }
    return std::nullopt;
}

struct Created {
    AudioObjectID id = kAudioObjectUnknown;
    double createMs = 0;                // the create call itself
    std::optional<double> aliveMs;      // from the call until listed and alive
    Clock::time_point returned;         // when the create call returned
};

// What an aggregate holds beside its sub-devices: for a tap's aggregate, the
// tap; a main sub-device; and whether it is private.
struct AggregateExtras {
    bool isPrivate = false;
    std::string master;   // the main sub-device's UID, or none
    std::string tapUUID;  // the one tap it holds, or none
};

CFMutableDictionaryRef newDictionary() {
    return CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                     &kCFTypeDictionaryValueCallBacks);
}

// An aggregate of these sub-devices, in order: public unless the extras say
// otherwise.
// Waits until it is listed and alive unless `wait` is false.
std::optional<Created> createAggregate(const std::string& uid, const std::string& name, int stacked,
                                       const std::vector<std::string>& subUIDs, const AggregateExtras& extras = {},
                                       bool wait = true) {
    CFMutableDictionaryRef description = newDictionary();
    Ref ownedDescription(description);
    Ref uidValue(newString(uid));
    Ref nameValue(newString(name));
    const SInt32 privateFlag = extras.isPrivate ? 1 : 0;
    const SInt32 stackedValue = stacked;
    Ref privateValue(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &privateFlag));
    Ref stackedNumber(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &stackedValue));
    std::vector<CFTypeRef> subDevices;
    for (const std::string& subUID : subUIDs) {
        CFMutableDictionaryRef sub = newDictionary();
        Ref value(newString(subUID));
        CFDictionarySetValue(sub, CFSTR(kAudioSubDeviceUIDKey), value.get());
        subDevices.push_back(sub);
    }
    Ref subList(CFArrayCreate(kCFAllocatorDefault, subDevices.data(), static_cast<CFIndex>(subDevices.size()),
                              &kCFTypeArrayCallBacks));
    for (CFTypeRef sub : subDevices) CFRelease(sub);  // the array holds them now
    CFDictionarySetValue(description, CFSTR(kAudioAggregateDeviceUIDKey), uidValue.get());
    CFDictionarySetValue(description, CFSTR(kAudioAggregateDeviceNameKey), nameValue.get());
    CFDictionarySetValue(description, CFSTR(kAudioAggregateDeviceIsPrivateKey), privateValue.get());
    CFDictionarySetValue(description, CFSTR(kAudioAggregateDeviceIsStackedKey), stackedNumber.get());
    CFDictionarySetValue(description, CFSTR(kAudioAggregateDeviceSubDeviceListKey), subList.get());
    if (!extras.master.empty()) {
        // kAudioAggregateDeviceMainSubDeviceKey, named so only from macOS 12 on.
        Ref master(newString(extras.master));
        CFDictionarySetValue(description, CFSTR("master"), master.get());
    }
    if (!extras.tapUUID.empty()) {
        // The tap list: the one tap, drift-compensated. No tapautostart: with
        // it, AudioDeviceStart waits until a tapped process plays, and it is
        // meant for private aggregates only.
        CFMutableDictionaryRef entry = newDictionary();
        Ref ownedEntry(entry);
        Ref tapUUID(newString(extras.tapUUID));
        const SInt32 yes = 1;
        Ref yesValue(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &yes));
        CFDictionarySetValue(entry, CFSTR(kAudioSubTapUIDKey), tapUUID.get());
        CFDictionarySetValue(entry, CFSTR(kAudioSubTapDriftCompensationKey), yesValue.get());
        const void* taps[] = {entry};
        Ref tapList(CFArrayCreate(kCFAllocatorDefault, taps, 1, &kCFTypeArrayCallBacks));
        CFDictionarySetValue(description, CFSTR(kAudioAggregateDeviceTapListKey), tapList.get());
    }

    Created created;
    const Clock::time_point start = Clock::now();
    const OSStatus status = AudioHardwareCreateAggregateDevice(description, &created.id);
    created.returned = Clock::now();
    created.createMs = msSince(start);
    if (status != noErr) {
        std::fprintf(stderr, "hal-probe: creating %s failed (%d)\n", uid.c_str(), static_cast<int>(status));
        return std::nullopt;
    }
    while (wait && msSince(start) < kWaitSeconds * 1000) {
        if (listed(created.id) && number(created.id, kAudioDevicePropertyDeviceIsAlive).value_or(0) != 0) {
            created.aliveMs = msSince(start);
            break;
        }
        pause(5);
    }
    return created;
}

// Waits until no device has the UID: the milliseconds since `start`, or
// nullopt when it is still there after `seconds`.
std::optional<double> waitGone(const std::string& uid, Clock::time_point start, double seconds) {
    while (msSince(start) < seconds * 1000) {
        if (!deviceWithUID(uid)) return msSince(start);
        pause(5);
    }
    return std::nullopt;
}

struct Destroyed {
    OSStatus status = noErr;
    std::optional<double> goneMs;
};

Destroyed destroyAggregate(const std::string& uid, AudioObjectID id) {
    Destroyed destroyed;
    const Clock::time_point start = Clock::now();
    destroyed.status = AudioHardwareDestroyAggregateDevice(id);
    destroyed.goneMs = waitGone(uid, start, kWaitSeconds);
    return destroyed;
}

std::vector<std::string> subDeviceUIDs(AudioObjectID id) {
    const AudioObjectPropertyAddress where = address(kAudioAggregateDevicePropertyFullSubDeviceList);
    CFArrayRef value = nullptr;
    UInt32 size = sizeof(value);
    const OSStatus status = AudioObjectGetPropertyData(id, &where, 0, nullptr, &size, &value);
    Ref owned(value);
    std::vector<std::string> out;
    if (status != noErr || value == nullptr) return out;
    for (CFIndex i = 0; i < CFArrayGetCount(value); ++i) {
        CFTypeRef item = CFArrayGetValueAtIndex(value, i);
        if (item == nullptr || CFGetTypeID(item) != CFStringGetTypeID()) continue;
        out.push_back(copyText(static_cast<CFStringRef>(item)).value_or(""));
    }
    return out;
}

// An aggregate's layout from its composition: "stacked" and the main
// sub-device ("master"), as JSON values (null where it names none).
std::string layout(AudioObjectID id) {
    const AudioObjectPropertyAddress where = address(kAudioAggregateDevicePropertyComposition);
    CFDictionaryRef value = nullptr;
    UInt32 size = sizeof(value);
    const OSStatus status = AudioObjectGetPropertyData(id, &where, 0, nullptr, &size, &value);
    Ref owned(value);
    std::string stacked = "null", master = "null";
    if (status != noErr || value == nullptr || CFGetTypeID(value) != CFDictionaryGetTypeID()) {
        return "\"stacked\":null,\"master\":null";
    }
    CFTypeRef stackedValue = CFDictionaryGetValue(value, CFSTR(kAudioAggregateDeviceIsStackedKey));
    SInt64 number = 0;
    if (stackedValue != nullptr && CFGetTypeID(stackedValue) == CFNumberGetTypeID() &&
        CFNumberGetValue(static_cast<CFNumberRef>(stackedValue), kCFNumberSInt64Type, &number)) {
        stacked = std::to_string(number);
    }
    // "master": kAudioAggregateDeviceMainSubDeviceKey, named so since macOS 12.
    CFTypeRef masterValue = CFDictionaryGetValue(value, CFSTR("master"));
    if (masterValue != nullptr && CFGetTypeID(masterValue) == CFStringGetTypeID()) {
        master = jsonString(copyText(static_cast<CFStringRef>(masterValue)).value_or(""));
    }
    return "\"stacked\":" + stacked + ",\"master\":" + master;
}

// A little-endian WAV file of 16-bit stereo samples.
// A 48 kHz stereo 16-bit WAV file of `frames` frames, each sample value(i).
template <class Value>
bool writeWav(const char* path, uint32_t frames, Value value) {
    const uint32_t rate = 48000;
    const uint32_t dataBytes = frames * 2 * 2;
    std::vector<unsigned char> out;
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
    };
    auto put16 = [&](uint16_t v) {
        out.push_back(static_cast<unsigned char>(v));
        out.push_back(static_cast<unsigned char>(v >> 8));
    };
    auto tag = [&](const char* four) { out.insert(out.end(), four, four + 4); };
    tag("RIFF");
    put32(36 + dataBytes);
    tag("WAVE");
    tag("fmt ");
    put32(16);
    put16(1);  // PCM
    put16(2);  // channels
    put32(rate);
    put32(rate * 4);
    put16(4);   // bytes a frame
    put16(16);  // bits a sample
    tag("data");
    put32(dataBytes);
    for (uint32_t i = 0; i < frames; ++i) {
        const auto sample = static_cast<int16_t>(std::lround(value(i, rate) * 32767.0));
        put16(static_cast<uint16_t>(sample));
        put16(static_cast<uint16_t>(sample));
    }
    FILE* file = std::fopen(path, "wb");
    if (file == nullptr) return false;
    const bool written = std::fwrite(out.data(), 1, out.size(), file) == out.size();
    return std::fclose(file) == 0 && written;
}

bool writeTone(const char* path) {
    return writeWav(path, 48000 * 2, [](uint32_t i, uint32_t rate) { return 0.5 * std::sin(2.0 * kPi * 440.0 * i / rate); });
}

bool writeClicks(const char* path) {
    return writeWav(path, 48000 * 4, [](uint32_t i, uint32_t rate) { return i % rate == rate / 2 ? 0.5 : 0.0; });
}

// What a device says of its delays in one scope, in frames: its latency,
// its safety offset and its first stream's latency.
std::string delays(AudioObjectID id, AudioObjectPropertyScope scope) {
    auto frames = [](std::optional<UInt32> value) { return value ? std::to_string(*value) : std::string("null"); };
    const AudioObjectPropertyAddress where = address(kAudioDevicePropertyStreams, scope);
    UInt32 size = 0;
    std::optional<UInt32> streamLatency;
    if (AudioObjectGetPropertyDataSize(id, &where, 0, nullptr, &size) == noErr && size >= sizeof(AudioObjectID)) {
        std::vector<AudioObjectID> streams(size / sizeof(AudioObjectID));
        if (AudioObjectGetPropertyData(id, &where, 0, nullptr, &size, streams.data()) == noErr && size >= sizeof(AudioObjectID)) {
            streamLatency = number(streams[0], kAudioStreamPropertyLatency);
        }
    }
    return "{\"latency\":" + frames(scalar<UInt32>(id, kAudioDevicePropertyLatency, scope)) +
           ",\"safetyOffset\":" + frames(scalar<UInt32>(id, kAudioDevicePropertySafetyOffset, scope)) +
           ",\"streamLatency\":" + frames(streamLatency) + "}";
}

std::atomic<float> peakLevel{0.0f};
std::atomic<unsigned long> cycles{0};

// The HAL's IO cycle: the input arrives as native 32-bit float samples.
// The channels of a device's buffers, summed.
int sumOf(const std::vector<UInt32>& values) {
    int n = 0;
    for (UInt32 v : values) n += static_cast<int>(v);
    return n;
}

// Silence in any output buffers the HAL hands an IOProc that only records.
void silence(AudioBufferList* output) {
    for (UInt32 b = 0; output != nullptr && b < output->mNumberBuffers; ++b) {
        if (output->mBuffers[b].mData != nullptr) std::memset(output->mBuffers[b].mData, 0, output->mBuffers[b].mDataByteSize);
    }
}

OSStatus measure(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp*,
                 AudioBufferList* output, const AudioTimeStamp*, void*) {
    silence(output);
    float peak = peakLevel.load();
    for (UInt32 b = 0; input != nullptr && b < input->mNumberBuffers; ++b) {
        const AudioBuffer& buffer = input->mBuffers[b];
        const float* samples = static_cast<const float*>(buffer.mData);
        const size_t count = buffer.mDataByteSize / sizeof(float);
        for (size_t i = 0; samples != nullptr && i < count; ++i) peak = std::fmax(peak, std::fabs(samples[i]));
    }
    peakLevel.store(peak);
    cycles.fetch_add(1);
    return noErr;
}

// Starts an IOProc on the device; nullopt (and the reason on standard
// error) when the HAL refuses.
std::optional<AudioDeviceIOProcID> startIOProc(AudioObjectID id, AudioDeviceIOProc proc) {
    AudioDeviceIOProcID procID = nullptr;
    OSStatus status = AudioDeviceCreateIOProcID(id, proc, nullptr, &procID);
    if (status != noErr) {
        std::fprintf(stderr, "hal-probe: AudioDeviceCreateIOProcID failed (%d)\n", static_cast<int>(status));
        return std::nullopt;
    }
    status = AudioDeviceStart(id, procID);
    if (status != noErr) {
        std::fprintf(stderr, "hal-probe: AudioDeviceStart failed (%d)\n", static_cast<int>(status));
        AudioDeviceDestroyIOProcID(id, procID);
        return std::nullopt;
    }
    return procID;
}

void stopIOProc(AudioObjectID id, AudioDeviceIOProcID procID) {
    AudioDeviceStop(id, procID);
    AudioDeviceDestroyIOProcID(id, procID);
}

// Records the device's input: first until its IOProc has run once (at most
// kWaitSeconds), which it then says, then for `seconds` more. A recording
// whose IOProc never ran prints ioCycles 0 and fails.
int peak(const std::string& uid, double seconds, const std::string& readyFile) {
    std::optional<AudioObjectID> id = requireDevice(uid);
    if (!id) return 1;
    std::optional<AudioDeviceIOProcID> proc = startIOProc(*id, measure);
    if (!proc) return 1;
    const Clock::time_point start = Clock::now();
    while (cycles.load() == 0 && msSince(start) < kWaitSeconds * 1000) pause(5);
    const bool ran = cycles.load() > 0;
    if (ran) {
        std::fprintf(stderr, "ready\n");
        if (!readyFile.empty()) std::ofstream(readyFile) << "ready\n";
        usleep(static_cast<useconds_t>(seconds * 1e6));
    }
    stopIOProc(*id, *proc);
    const float level = peakLevel.load();
    // Every input buffer counts towards the peak, so the count of input
    // channels says what was heard: a tap's aggregate has exactly the tap's.
    const int inputChannels = sumOf(channels(*id, kAudioObjectPropertyScopeInput));
    std::printf("{\"uid\":%s,\"seconds\":%.1f,\"ioCycles\":%lu,\"inputChannels\":%d,\"peak\":%.6f,\"peakDBFS\":%.1f}\n",
                jsonString(uid).c_str(), seconds, cycles.load(), inputChannels, static_cast<double>(level),
                level > 0 ? 20.0 * std::log10(static_cast<double>(level)) : -999.0);
    if (!ran) std::fprintf(stderr, "hal-probe: the IOProc of %s never ran\n", uid.c_str());
    return ran ? 0 : 1;
}

// The tone for play-channel: which channel, at what rate, and how far it is.
std::atomic<UInt32> toneChannel{0};  // from 0, over all output buffers
std::atomic<double> toneRate{48000.0};
std::atomic<unsigned long> toneFrames{0};

// Writes the tone into one output channel and silence into every other.
// The HAL hands IOProcs native 32-bit float samples, interleaved per buffer.
OSStatus play(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
              AudioBufferList* output, const AudioTimeStamp*, void*) {
    const unsigned long first = toneFrames.load();
    unsigned long frames = 0;
    UInt32 channelBase = 0;
    for (UInt32 b = 0; output != nullptr && b < output->mNumberBuffers; ++b) {
        AudioBuffer& buffer = output->mBuffers[b];
        const UInt32 channels = buffer.mNumberChannels;
        if (buffer.mData == nullptr || channels == 0) {
            channelBase += channels;
            continue;
        }
        float* samples = static_cast<float*>(buffer.mData);
        const size_t count = buffer.mDataByteSize / sizeof(float) / channels;
        frames = std::max<unsigned long>(frames, count);
        for (size_t f = 0; f < count; ++f) {
            const double t = static_cast<double>(first + f) / toneRate.load();
            const auto value = static_cast<float>(kToneLevel * std::sin(2.0 * kPi * kToneHz * t));
            for (UInt32 c = 0; c < channels; ++c) samples[f * channels + c] = channelBase + c == toneChannel.load() ? value : 0.0f;
        }
        channelBase += channels;
    }
    toneFrames.store(first + frames);
    cycles.fetch_add(1);
    return noErr;
}

int playChannel(const std::string& uid, int channel, double seconds) {
    std::optional<AudioObjectID> id = requireDevice(uid);
    if (!id) return 1;
    const int total = sumOf(channels(*id, kAudioObjectPropertyScopeOutput));
    if (channel < 1 || channel > total) {
        std::fprintf(stderr, "hal-probe: %s has output channels 1 to %d, not %d\n", uid.c_str(), total, channel);
        return 1;
    }
    const AudioObjectPropertyAddress rateAddress = address(kAudioDevicePropertyNominalSampleRate);
    Float64 rate = 0;
    UInt32 size = sizeof(rate);
    if (AudioObjectGetPropertyData(*id, &rateAddress, 0, nullptr, &size, &rate) == noErr && rate > 0) toneRate.store(rate);
    toneChannel.store(static_cast<UInt32>(channel - 1));
    std::optional<AudioDeviceIOProcID> proc = startIOProc(*id, play);
    if (!proc) return 1;
    usleep(static_cast<useconds_t>(seconds * 1e6));
    stopIOProc(*id, *proc);
    std::printf("{\"uid\":%s,\"channel\":%d,\"of\":%d,\"sampleRate\":%.0f,\"ioCycles\":%lu}\n", jsonString(uid).c_str(), channel,
                total, toneRate.load(), cycles.load());
    return cycles.load() > 0 ? 0 : 1;
}

std::string spread(std::vector<double> values) {
    if (values.empty()) return "null";
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return "{\"n\":" + std::to_string(n) + ",\"min\":" + milliseconds(values.front()) + ",\"median\":" +
           milliseconds(median) + ",\"max\":" + milliseconds(values.back()) + "}";
}

// ROUNDS times: create an aggregate of A and B (until listed and alive),
// make it the default output (until it reads back), put the default back,
// destroy it (until its UID no longer translates).
int timings(int rounds, const std::string& a, const std::string& b) {
    std::optional<AudioObjectID> start = defaultDevice(kAudioHardwarePropertyDefaultOutputDevice);
    if (!start) {
        std::fprintf(stderr, "hal-probe: no default output to come back to\n");
        return 1;
    }
    std::vector<double> alive, setDefaults, gone;
    int failures = 0;
    for (int round = 0; round < rounds; ++round) {
        const std::string uid = "org.loopwire.verdict.timing." + std::to_string(round);
        std::optional<Created> created = createAggregate(uid, "loopwire verdict timing", 0, {a, b});
        if (!created) {
            ++failures;
            continue;
        }
        if (created->aliveMs) alive.push_back(*created->aliveMs);
        if (std::optional<double> ms = setDefault(kAudioHardwarePropertyDefaultOutputDevice, created->id)) {
            setDefaults.push_back(*ms);
        } else {
            ++failures;
        }
        setDefault(kAudioHardwarePropertyDefaultOutputDevice, *start);
        Destroyed destroyed = destroyAggregate(uid, created->id);
        if (destroyed.goneMs) gone.push_back(*destroyed.goneMs);
        else ++failures;
    }
    std::printf("{\"rounds\":%d,\"failures\":%d,\"createToAliveMs\":%s,\"setDefaultToReadBackMs\":%s,"
                "\"destroyToGoneMs\":%s}\n",
                rounds, failures, spread(alive).c_str(), spread(setDefaults).c_str(), spread(gone).c_str());
    return failures == 0 ? 0 : 1;
}

// The taps the system lists: id and UID.
std::vector<std::pair<AudioObjectID, std::string>> listTaps() {
    const AudioObjectPropertyAddress where = address(kAudioHardwarePropertyTapList);
    UInt32 size = 0;
    std::vector<std::pair<AudioObjectID, std::string>> out;
    if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &where, 0, nullptr, &size) != noErr) return out;
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    if (!ids.empty() &&
        AudioObjectGetPropertyData(kAudioObjectSystemObject, &where, 0, nullptr, &size, ids.data()) != noErr) {
        return out;
    }
    ids.resize(size / sizeof(AudioObjectID));
    for (AudioObjectID id : ids) out.emplace_back(id, text(id, kAudioTapPropertyUID).value_or(""));
    return out;
}

std::optional<AudioObjectID> tapWithUID(const std::string& uuid) {
    for (const auto& [id, uid] : listTaps()) {
        if (uid == uuid) return id;
    }
    return std::nullopt;
}

// The process-tap commands answer this on a macOS without taps.
int notAvailable() {
    std::fprintf(stderr, "hal-probe: process taps are not available on this macOS (they need macOS 14.2)\n");
    return 3;
}

// tap-create: see the top of this file.
int tapCreate(const std::string& tapName, const std::string& aggregateUID, double seconds, const std::string& until) {
    if (!tapsAvailable()) return notAvailable();
    std::optional<ProcessTap> tap = createGlobalTap(tapName, false);
    if (!tap) return 1;
    std::optional<Created> created = createAggregate(aggregateUID, "loopwire verdict tap", 0, {}, {false, "", tap->uuid});
    std::printf("{\"tapUUID\":%s,\"tapID\":%u,\"aggregateUID\":%s,\"aggregateID\":%s,\"listedAndAliveMs\":%s}\n",
                jsonString(tap->uuid).c_str(), static_cast<unsigned>(tap->id), jsonString(aggregateUID).c_str(),
                created ? std::to_string(created->id).c_str() : "null",
                milliseconds(created ? created->aliveMs : std::nullopt).c_str());
    std::fflush(stdout);
    if (!created || !created->aliveMs) return 1;
    const Clock::time_point start = Clock::now();
    while (msSince(start) < seconds * 1000 && (until.empty() || access(until.c_str(), F_OK) != 0)) pause(20);
    return 0;  // what it made stays: whether it outlives this process is the question
}

// tap-peak: see the top of this file.
int tapPeak(double seconds, const std::string& readyFile) {
    if (!tapsAvailable()) return notAvailable();
    std::optional<ProcessTap> tap = createGlobalTap("loopwire verdict tap (own process)", true);
    if (!tap) return 1;
    std::fprintf(stderr, "tap %s\n", tap->uuid.c_str());
    const std::string uid = "org.loopwire.verdict.tap-own." + std::to_string(getpid());
    std::optional<Created> created =
        createAggregate(uid, "loopwire verdict tap (own process)", 0, {}, {true, "", tap->uuid});
    int status = 1;
    if (created) {
        status = peak(uid, seconds, readyFile);
        destroyAggregate(uid, created->id);
    }
    destroyTap(tap->id);
    return status;
}

// tap-destroy: see the top of this file.
int tapDestroy(const std::string& uuid) {
    if (!tapsAvailable()) return notAvailable();
    std::optional<AudioObjectID> id = tapWithUID(uuid);
    if (!id) {
        std::fprintf(stderr, "hal-probe: no tap with UID %s\n", uuid.c_str());
        return 1;
    }
    const Clock::time_point start = Clock::now();
    const OSStatus status = destroyTap(*id);
    std::optional<double> goneMs;
    while (msSince(start) < 10000) {
        if (!tapWithUID(uuid)) {
            goneMs = msSince(start);
            break;
        }
        pause(5);
    }
    std::printf("{\"uuid\":%s,\"status\":%d,\"goneMs\":%s}\n", jsonString(uuid).c_str(), static_cast<int>(status),
                milliseconds(goneMs).c_str());
    return status == noErr && goneMs ? 0 : 1;
}

// This process's audio process object, or kAudioObjectUnknown.
AudioObjectID thisProcessObject() {
    const AudioObjectPropertyAddress where = address(kAudioHardwarePropertyTranslatePIDToProcessObject);
    const pid_t pid = getpid();
    AudioObjectID object = kAudioObjectUnknown;
    UInt32 size = sizeof(object);
    if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &where, sizeof(pid), &pid, &size, &object) != noErr) {
        return kAudioObjectUnknown;
    }
    return object;
}

std::string count(std::optional<long> value) { return value ? std::to_string(*value) : std::string("null"); }

// tap-description: see the top of this file.
int tapDescription() {
    if (!tapsAvailable()) return notAvailable();
    std::optional<ProcessTap> tap = createGlobalTap("loopwire verdict tap (description)", true);
    if (!tap) return 1;
    std::fprintf(stderr, "tap %s\n", tap->uuid.c_str());
    std::vector<AudioObjectID> processes;
    if (AudioObjectID self = thisProcessObject(); self != kAudioObjectUnknown) processes.push_back(self);
    const DescriptionTrip trip = tapDescriptionTrip(tap->id, tap->uuid, processes);
    destroyTap(tap->id);
    std::printf("{\"tapUUID\":%s,\"read\":{\"status\":%d,\"isTapDescription\":%s,\"uuidMatches\":%s,"
                "\"sameObjectEachRead\":%s,\"countAtRead\":%s,\"readLeaves\":%s,\"beforeRelease\":%s,"
                "\"afterRelease\":%s,\"afterPool\":%s},\"set\":{\"status\":%d,\"processes\":%s,\"readBack\":%s}}\n",
                jsonString(tap->uuid).c_str(), static_cast<int>(trip.readStatus), trip.isTapDescription ? "true" : "false",
                trip.uuidMatches ? "true" : "false", trip.sameObjectEachRead ? "true" : "false",
                count(trip.countAtRead).c_str(), count(trip.readLeaves).c_str(), count(trip.beforeRelease).c_str(),
                count(trip.afterRelease).c_str(), count(trip.afterPool).c_str(), static_cast<int>(trip.setStatus),
                list(std::vector<UInt32>(processes.begin(), processes.end())).c_str(),
                list(std::vector<UInt32>(trip.readBack.begin(), trip.readBack.end())).c_str());
    return trip.readStatus == noErr && trip.isTapDescription ? 0 : 1;
}

// Whether the device's input scope lists a stream.
bool hasInputStream(AudioObjectID id) {
    const AudioObjectPropertyAddress where = address(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput);
    UInt32 size = 0;
    return AudioObjectGetPropertyDataSize(id, &where, 0, nullptr, &size) == noErr && size >= sizeof(AudioObjectID);
}

// tap-aggregate-ready: see the top of this file.
int tapAggregateReady(int rounds) {
    if (!tapsAvailable()) return notAvailable();
    std::vector<double> alive, streams, ready;
    int failures = 0, notReady = 0;
    for (int round = 0; round < rounds; ++round) {
        std::optional<ProcessTap> tap = createGlobalTap("loopwire verdict tap (readiness)", true);
        if (!tap) {
            ++failures;
            continue;
        }
        std::fprintf(stderr, "tap %s\n", tap->uuid.c_str());
        const std::string uid = "org.loopwire.verdict.tap-ready." + std::to_string(getpid()) + "." + std::to_string(round);
        std::optional<Created> created =
            createAggregate(uid, "loopwire verdict tap (readiness)", 0, {}, {true, "", tap->uuid}, false);
        if (!created) {
            ++failures;
            destroyTap(tap->id);
            continue;
        }
        std::optional<double> aliveAt, streamAt;
        for (;;) {
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - created->returned).count();
            if (!aliveAt && number(created->id, kAudioDevicePropertyDeviceIsAlive).value_or(0) == 1) aliveAt = ms;
            if (!streamAt && hasInputStream(created->id)) streamAt = ms;
            if (aliveAt && streamAt) {
                alive.push_back(*aliveAt);
                streams.push_back(*streamAt);
                ready.push_back(std::max(*aliveAt, *streamAt));
                break;
            }
            if (ms >= 5000) {
                ++notReady;
                break;
            }
            pause(2);
        }
        destroyAggregate(uid, created->id);
        destroyTap(tap->id);
    }
    std::printf("{\"rounds\":%d,\"failures\":%d,\"notReadyWithin5s\":%d,\"aliveMs\":%s,\"inputStreamMs\":%s,"
                "\"readyMs\":%s}\n",
                rounds, failures, notReady, spread(alive).c_str(), spread(streams).c_str(), spread(ready).c_str());
    return failures == 0 && notReady == 0 ? 0 : 1;
}

int usage() {
    std::fprintf(stderr,
                 "usage: hal-probe devices | default-output | default-system-output | set-default-output UID |\n"
                 "       set-default-system-output UID | default-input | set-default-input UID | latencies UID |\n"
                 "       streams UID | subdevices UID | tone FILE | click FILE |\n"
                 "       peak UID SECONDS [READY] | play-channel UID CHANNEL SECONDS | uids-with-prefix PREFIX |\n"
                 "       uid-of ID | has-input UID | output-channels UID | transport UID | input-controls UID |\n"
                 "       layout UID |\n"
                 "       aggregate-create UID NAME STACKED SUB_UID... | aggregate-destroy UID | wait-gone UID SECONDS |\n"
                 "       timings ROUNDS UID_A UID_B |\n"
                 "       tap-create TAP_NAME AGG_UID SECONDS [UNTIL] | tap-peak SECONDS [READY] | taps | tap-destroy UUID |\n"
                 "       tap-description | tap-aggregate-ready ROUNDS\n");
    return 2;
}

int printDefault(AudioObjectPropertySelector selector) {
    std::optional<AudioObjectID> id = defaultDevice(selector);
    if (!id) {
        std::fprintf(stderr, "hal-probe: no such default device\n");
        return 1;
    }
    std::printf("%s\n", text(*id, kAudioDevicePropertyDeviceUID).value_or("").c_str());
    return 0;
}

int makeDefault(AudioObjectPropertySelector selector, const std::string& uid) {
    std::optional<AudioObjectID> id = requireDevice(uid);
    if (!id) return 1;
    std::optional<double> ms = setDefault(selector, *id);
    std::printf("{\"uid\":%s,\"readBackMs\":%s}\n", jsonString(uid).c_str(), milliseconds(ms).c_str());
    return ms ? 0 : 1;
}

// Lets the HAL deliver notifications on a thread of its own: this program
// never runs a main run loop.
void ownNotificationThread() {
    const AudioObjectPropertyAddress where = address(kAudioHardwarePropertyRunLoop);
    CFRunLoopRef none = nullptr;
    AudioObjectSetPropertyData(kAudioObjectSystemObject, &where, 0, nullptr, sizeof(none), &none);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    ownNotificationThread();
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "uids-with-prefix" && args.size() == 1) {
        for (AudioObjectID id : devices()) {
            std::optional<std::string> uid = text(id, kAudioDevicePropertyDeviceUID);
            if (uid && uid->compare(0, args[0].size(), args[0]) == 0) std::printf("%s\n", uid->c_str());
        }
        return 0;
    }
    if (command == "uid-of" && args.size() == 1) {
        std::optional<std::string> uid = text(static_cast<AudioObjectID>(std::strtoul(args[0].c_str(), nullptr, 10)),
                                              kAudioDevicePropertyDeviceUID);
        if (!uid) return 1;
        std::printf("%s\n", uid->c_str());
        return 0;
    }
    if ((command == "has-input" || command == "output-channels") && args.size() == 1) {
        std::optional<AudioObjectID> id = requireDevice(args[0]);
        if (!id) return 1;
        if (command == "has-input") return sumOf(channels(*id, kAudioObjectPropertyScopeInput)) > 0 ? 0 : 1;
        std::printf("%d\n", sumOf(channels(*id, kAudioObjectPropertyScopeOutput)));
        return 0;
    }
    if ((command == "transport" || command == "input-controls" || command == "layout") && args.size() == 1) {
        std::optional<AudioObjectID> id = requireDevice(args[0]);
        if (!id) return 1;
        if (command == "transport") {
            std::optional<UInt32> type = number(*id, kAudioDevicePropertyTransportType);
            if (!type) return 1;
            std::printf("%s\n", fourCharacters(*type).c_str());
        } else if (command == "input-controls") {
            // BlackHole zeroes its input when muted and scales it by its volume.
            std::optional<UInt32> mute = scalar<UInt32>(*id, kAudioDevicePropertyMute, kAudioObjectPropertyScopeInput);
            std::optional<Float32> volume =
                scalar<Float32>(*id, kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeInput);
            char volumeText[32] = "null";
            if (volume) std::snprintf(volumeText, sizeof volumeText, "%.4f", static_cast<double>(*volume));
            std::printf("{\"uid\":%s,\"mute\":%s,\"volume\":%s}\n", jsonString(args[0]).c_str(),
                        mute ? (*mute != 0 ? "true" : "false") : "null", volumeText);
        } else {
            std::printf("{\"uid\":%s,%s}\n", jsonString(args[0]).c_str(), layout(*id).c_str());
        }
        return 0;
    }
    if (command == "play-channel" && args.size() == 3) {
        return playChannel(args[0], std::atoi(args[1].c_str()), std::atof(args[2].c_str()));
    }
    if (command == "devices" && args.empty()) {
        for (AudioObjectID id : devices()) {
            std::printf("{\"id\":%u,\"uid\":%s,\"name\":%s,\"output\":%s,\"input\":%s,\"alive\":%s}\n",
                        static_cast<unsigned>(id), jsonString(text(id, kAudioDevicePropertyDeviceUID).value_or("")).c_str(),
                        jsonString(text(id, kAudioObjectPropertyName).value_or("")).c_str(),
                        list(channels(id, kAudioObjectPropertyScopeOutput)).c_str(),
                        list(channels(id, kAudioObjectPropertyScopeInput)).c_str(),
                        number(id, kAudioDevicePropertyDeviceIsAlive).value_or(0) != 0 ? "true" : "false");
        }
        return 0;
    }
    if (command == "default-output" && args.empty()) return printDefault(kAudioHardwarePropertyDefaultOutputDevice);
    if (command == "default-system-output" && args.empty()) {
        return printDefault(kAudioHardwarePropertyDefaultSystemOutputDevice);
    }
    if (command == "set-default-output" && args.size() == 1) {
        return makeDefault(kAudioHardwarePropertyDefaultOutputDevice, args[0]);
    }
    if (command == "default-input" && args.empty()) return printDefault(kAudioHardwarePropertyDefaultInputDevice);
    if (command == "set-default-input" && args.size() == 1) {
        return makeDefault(kAudioHardwarePropertyDefaultInputDevice, args[0]);
    }
    if (command == "latencies" && args.size() == 1) {
        std::optional<AudioObjectID> id = requireDevice(args[0]);
        if (!id) return 1;
        std::optional<Float64> rate = scalar<Float64>(*id, kAudioDevicePropertyNominalSampleRate);
        std::printf("{\"uid\":%s,\"rate\":%s,\"output\":%s,\"input\":%s}\n", jsonString(args[0]).c_str(),
                    rate ? std::to_string(static_cast<long>(*rate)).c_str() : "null",
                    delays(*id, kAudioObjectPropertyScopeOutput).c_str(), delays(*id, kAudioObjectPropertyScopeInput).c_str());
        return 0;
    }
    if (command == "set-default-system-output" && args.size() == 1) {
        return makeDefault(kAudioHardwarePropertyDefaultSystemOutputDevice, args[0]);
    }
    if (command == "streams" && args.size() == 1) {
        std::optional<AudioObjectID> id = requireDevice(args[0]);
        if (!id) return 1;
        std::printf("{\"uid\":%s,\"outputChannelsPerBuffer\":%s,\"inputChannelsPerBuffer\":%s}\n", jsonString(args[0]).c_str(),
                    list(channels(*id, kAudioObjectPropertyScopeOutput)).c_str(),
                    list(channels(*id, kAudioObjectPropertyScopeInput)).c_str());
        return 0;
    }
    if (command == "subdevices" && args.size() == 1) {
        std::optional<AudioObjectID> id = requireDevice(args[0]);
        if (!id) return 1;
        std::printf("{\"uid\":%s,\"subdevices\":%s}\n", jsonString(args[0]).c_str(), list(subDeviceUIDs(*id)).c_str());
        return 0;
    }
    if ((command == "tone" || command == "click") && args.size() == 1) {
        if (command == "tone" ? writeTone(args[0].c_str()) : writeClicks(args[0].c_str())) return 0;
        std::fprintf(stderr, "hal-probe: cannot write %s\n", args[0].c_str());
        return 1;
    }
    if (command == "peak" && (args.size() == 2 || args.size() == 3)) {
        return peak(args[0], std::atof(args[1].c_str()), args.size() == 3 ? args[2] : std::string());
    }
    if (command == "aggregate-create" && args.size() >= 4) {
        const std::vector<std::string> subUIDs(args.begin() + 3, args.end());
        std::optional<Created> created = createAggregate(args[0], args[1], std::atoi(args[2].c_str()), subUIDs);
        if (!created) return 1;
        std::printf("{\"uid\":%s,\"id\":%u,\"createMs\":%s,\"listedAndAliveMs\":%s}\n", jsonString(args[0]).c_str(),
                    static_cast<unsigned>(created->id), milliseconds(created->createMs).c_str(),
                    milliseconds(created->aliveMs).c_str());
        return created->aliveMs ? 0 : 1;
    }
    if (command == "aggregate-destroy" && args.size() == 1) {
        std::optional<AudioObjectID> id = requireDevice(args[0]);
        if (!id) return 1;
        Destroyed destroyed = destroyAggregate(args[0], *id);
        std::printf("{\"uid\":%s,\"status\":%d,\"goneMs\":%s}\n", jsonString(args[0]).c_str(), static_cast<int>(destroyed.status),
                    milliseconds(destroyed.goneMs).c_str());
        return destroyed.status == noErr && destroyed.goneMs ? 0 : 1;
    }
    if (command == "wait-gone" && args.size() == 2) {
        std::optional<double> ms = waitGone(args[0], Clock::now(), std::atof(args[1].c_str()));
        std::printf("{\"uid\":%s,\"goneMs\":%s}\n", jsonString(args[0]).c_str(), milliseconds(ms).c_str());
        return ms ? 0 : 1;
    }
    if (command == "timings" && args.size() == 3) return timings(std::atoi(args[0].c_str()), args[1], args[2]);
    if (command == "tap-create" && (args.size() == 3 || args.size() == 4)) {
        return tapCreate(args[0], args[1], std::atof(args[2].c_str()), args.size() == 4 ? args[3] : std::string());
    }
    if (command == "tap-peak" && (args.size() == 1 || args.size() == 2)) {
        return tapPeak(std::atof(args[0].c_str()), args.size() == 2 ? args[1] : std::string());
    }
    if (command == "taps" && args.empty()) {
        if (!tapsAvailable()) return notAvailable();
        for (const auto& [id, uid] : listTaps()) {
            std::printf("{\"id\":%u,\"uid\":%s}\n", static_cast<unsigned>(id), jsonString(uid).c_str());
        }
        return 0;
    }
    if (command == "tap-destroy" && args.size() == 1) return tapDestroy(args[0]);
    if (command == "tap-description" && args.empty()) return tapDescription();
    if (command == "tap-aggregate-ready" && args.size() == 1) return tapAggregateReady(std::atoi(args[0].c_str()));
    return usage();
}
