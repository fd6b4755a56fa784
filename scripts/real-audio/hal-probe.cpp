// Reads a Mac's audio system through the HAL, independently of loopwire, for
// the real-audio check (scripts/real-audio/cycle.sh). macOS only.
//
//   hal-probe devices            one JSON line per device: id, uid, name, output channels per stream buffer
//   hal-probe default-output     the default output device's UID
//   hal-probe streams UID        the output stream configuration of that device, as JSON
//   hal-probe peak UID SECONDS   records that device's input for SECONDS and prints the peak level
//
// Build: clang++ -std=c++17 -O2 hal-probe.cpp -framework CoreAudio -framework CoreFoundation -o hal-probe
#include <CoreAudio/CoreAudio.h>
#include <CoreFoundation/CoreFoundation.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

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

std::optional<std::string> text(AudioObjectID id, AudioObjectPropertySelector selector) {
    const AudioObjectPropertyAddress where = address(selector);
    CFStringRef value = nullptr;
    UInt32 size = sizeof(value);
    const OSStatus status = AudioObjectGetPropertyData(id, &where, 0, nullptr, &size, &value);
    if (status != noErr || value == nullptr) {
        if (value != nullptr) CFRelease(value);
        return std::nullopt;
    }
    const CFIndex length = CFStringGetLength(value);
    const CFIndex room = CFStringGetMaximumSizeForEncoding(length, kCFStringEncodingUTF8) + 1;
    std::string out(static_cast<size_t>(room), '\0');
    const bool copied = CFStringGetCString(value, out.data(), room, kCFStringEncodingUTF8);
    CFRelease(value);
    if (!copied) return std::nullopt;
    out.resize(std::char_traits<char>::length(out.c_str()));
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

std::string quoted(const std::string& value) {
    std::string out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) < 0x20) {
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

std::optional<AudioObjectID> deviceWithUID(const std::string& uid) {
    for (AudioObjectID id : devices()) {
        if (text(id, kAudioDevicePropertyDeviceUID) == uid) return id;
    }
    return std::nullopt;
}

std::atomic<float> peakLevel{0.0f};
std::atomic<unsigned long> cycles{0};

// The HAL's IO cycle: the input arrives as native 32-bit float samples.
OSStatus measure(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp*,
                 AudioBufferList*, const AudioTimeStamp*, void*) {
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

// The device with that UID, or a message on standard error.
std::optional<AudioObjectID> requireDevice(const char* uid) {
    std::optional<AudioObjectID> id = deviceWithUID(uid);
    if (!id) std::fprintf(stderr, "hal-probe: no device with UID %s\n", uid);
    return id;
}

int usage() {
    std::fprintf(stderr, "usage: hal-probe devices | default-output | streams UID | peak UID SECONDS\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string command = argv[1];
    if (command == "devices") {
        for (AudioObjectID id : devices()) {
            std::printf("{\"id\":%u,\"uid\":%s,\"name\":%s,\"output\":%s}\n", static_cast<unsigned>(id),
                        quoted(text(id, kAudioDevicePropertyDeviceUID).value_or("")).c_str(),
                        quoted(text(id, kAudioObjectPropertyName).value_or("")).c_str(),
                        list(channels(id, kAudioObjectPropertyScopeOutput)).c_str());
        }
        return 0;
    }
    if (command == "default-output") {
        const AudioObjectPropertyAddress where = address(kAudioHardwarePropertyDefaultOutputDevice);
        AudioObjectID id = kAudioObjectUnknown;
        UInt32 size = sizeof(id);
        if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &where, 0, nullptr, &size, &id) != noErr ||
            id == kAudioObjectUnknown) {
            std::fprintf(stderr, "hal-probe: no default output\n");
            return 1;
        }
        std::printf("%s\n", text(id, kAudioDevicePropertyDeviceUID).value_or("").c_str());
        return 0;
    }
    if (command == "streams" && argc == 3) {
        std::optional<AudioObjectID> id = requireDevice(argv[2]);
        if (!id) return 1;
        std::printf("{\"uid\":%s,\"outputChannelsPerBuffer\":%s}\n", quoted(argv[2]).c_str(),
                    list(channels(*id, kAudioObjectPropertyScopeOutput)).c_str());
        return 0;
    }
    if (command == "peak" && argc == 4) {
        std::optional<AudioObjectID> id = requireDevice(argv[2]);
        if (!id) return 1;
        const double seconds = std::atof(argv[3]);
        AudioDeviceIOProcID proc = nullptr;
        OSStatus status = AudioDeviceCreateIOProcID(*id, measure, nullptr, &proc);
        if (status != noErr) {
            std::fprintf(stderr, "hal-probe: AudioDeviceCreateIOProcID failed (%d)\n", static_cast<int>(status));
            return 1;
        }
        status = AudioDeviceStart(*id, proc);
        if (status != noErr) {
            std::fprintf(stderr, "hal-probe: AudioDeviceStart failed (%d)\n", static_cast<int>(status));
            AudioDeviceDestroyIOProcID(*id, proc);
            return 1;
        }
        usleep(static_cast<useconds_t>(seconds * 1e6));
        AudioDeviceStop(*id, proc);
        AudioDeviceDestroyIOProcID(*id, proc);
        const float peak = peakLevel.load();
        std::printf("{\"uid\":%s,\"seconds\":%.1f,\"ioCycles\":%lu,\"peak\":%.6f,\"peakDBFS\":%.1f}\n",
                    quoted(argv[2]).c_str(), seconds, cycles.load(), static_cast<double>(peak),
                    peak > 0 ? 20.0 * std::log10(static_cast<double>(peak)) : -999.0);
        return 0;
    }
    return usage();
}
