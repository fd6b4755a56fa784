// capture --mic on Core Audio (and on the simulated audio system): the
// default input device, through an IO proc of its own at its own rate and
// clock, into the core's mic ring. The core places it beside the tap's sound
// by the host time stamps of both, each of the mic's less the delays its
// device reports, so that it says when the sound was in the air. Its
// listeners only note what changed; the main thread reads it back. ('rnlp'
// is NULL already: the tap's source sets it before any listener, and again
// after a restart of the service.)
#include <algorithm>
#include <atomic>
#include <iterator>

#include "app/capture/backend.h"
#include "app/capture/capture.h"
#include "app/capture/io_buffers.h"
#include "audio/devices.h"

namespace {

enum : uint32_t {
    kNewsDefaultInput = 1u << 0,
    kNewsAlive = 1u << 1,
    kNewsStopped = 1u << 2,
    kNewsFormat = 1u << 3,
    kNewsRestarted = 1u << 4,
};

const AudioObjectPropertySelector kSystemWatched[] = {kAudioHardwarePropertyDefaultInputDevice,
                                                      kAudioHardwarePropertyServiceRestarted};
const AudioObjectPropertySelector kDeviceWatched[] = {kAudioDevicePropertyDeviceIsAlive,
                                                      kAudioDevicePropertyIOStoppedAbnormally,
                                                      kAudioDevicePropertyNominalSampleRate};
const AudioObjectPropertySelector kStreamWatched[] = {kAudioStreamPropertyVirtualFormat};

// What one build's IO proc needs; the main thread changes the delay and the
// channels as the device's format changes.
struct MicContext {
    Shared* shared = nullptr;
    uint32_t generation = 0;
    std::atomic<uint32_t>* news = nullptr;
    std::atomic<uint32_t> channels{0};   // what the format said
    std::atomic<uint64_t> delayNs{0};    // the device's input delays
};

}  // namespace

struct HalMic : MicSource {
    Shared* shared = nullptr;
    std::atomic<uint32_t> news{0};
    std::atomic<AudioObjectID> watched{kAudioObjectUnknown}, watchedStream{kAudioObjectUnknown};
    AudioObjectID device = kAudioObjectUnknown, stream = kAudioObjectUnknown;
    StreamFormat format;
    AudioDeviceIOProcID proc = nullptr;
    bool running = false;
    std::unique_ptr<MicContext> context;
};

namespace {

OSStatus onNotify(AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress* addresses, void* data) {
    auto* mic = static_cast<HalMic*>(data);
    uint32_t bits = 0;
    for (UInt32 i = 0; i < count; ++i) {
        const AudioObjectPropertySelector selector = addresses[i].mSelector;
        if (object == kAudioObjectSystemObject) {
            if (selector == kAudioHardwarePropertyDefaultInputDevice) bits |= kNewsDefaultInput;
            if (selector == kAudioHardwarePropertyServiceRestarted) bits |= kNewsRestarted;
        } else if (object != kAudioObjectUnknown && object == mic->watched) {
            if (selector == kAudioDevicePropertyDeviceIsAlive) bits |= kNewsAlive;
            if (selector == kAudioDevicePropertyIOStoppedAbnormally) bits |= kNewsStopped;
            if (selector == kAudioDevicePropertyNominalSampleRate) bits |= kNewsFormat;
        } else if (object != kAudioObjectUnknown && object == mic->watchedStream) {
            if (selector == kAudioStreamPropertyVirtualFormat) bits |= kNewsFormat;
        }
    }
    if (bits != 0) {
        mic->news.fetch_or(bits);
        wakeMain(*mic->shared);
    }
    return noErr;
}

// The IO proc: real-time safe, no allocation, no lock, no system call.
OSStatus onInput(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp* inputTime,
                 AudioBufferList*, const AudioTimeStamp*, void* data) {
    auto* context = static_cast<MicContext*>(data);
    if (input == nullptr || input->mNumberBuffers == 0) return noErr;
    const IOBuffers io = ioBuffersOf(*input);
    // What it is handed is not what the format said: read it again.
    if (io.total != context->channels.load(std::memory_order_relaxed)) {
        context->news->fetch_or(kNewsFormat, std::memory_order_relaxed);
    }
    deliverIO(*context->shared, context->shared->mic, context->generation, io, inputTime,
              context->delayNs.load(std::memory_order_relaxed));
    return noErr;
}

void listen(AudioObjectID object, const AudioObjectPropertySelector* selectors, size_t count, HalMic& mic, bool on) {
    for (size_t i = 0; i < count; ++i) {
        const AudioObjectPropertyAddress address = globalAddress(selectors[i]);
        if (on) AudioObjectAddPropertyListener(object, &address, onNotify, &mic);
        else AudioObjectRemovePropertyListener(object, &address, onNotify, &mic);
    }
}

void listenToDevice(HalMic& mic, bool on) {
    if (mic.device != kAudioObjectUnknown) listen(mic.device, kDeviceWatched, std::size(kDeviceWatched), mic, on);
    if (mic.stream != kAudioObjectUnknown) listen(mic.stream, kStreamWatched, std::size(kStreamWatched), mic, on);
}

// The device's input delays at its rate now, as the time its stamps are late by.
uint64_t delayNsOf(AudioObjectID device, uint32_t rate) {
    const uint64_t frames = totalFrames(readDeviceDelays(device, kAudioObjectPropertyScopeInput));
    return rate > 0 ? frames * 1000000000ull / rate : 0;
}

// Reads the device's format and delays into the part and the IO proc's
// context: the rate and delays that the next buffers are labelled with.
void takeFormat(HalMic& mic, const StreamFormat& format) {
    mic.format = format;
    mic.shared->mic.sourceRate = format.rate;
    mic.shared->micChannels = format.channels;
    mic.shared->micDelayFrames = totalFrames(readDeviceDelays(mic.device, kAudioObjectPropertyScopeInput));
    if (mic.context) {
        mic.context->channels = format.channels;
        mic.context->delayNs = delayNsOf(mic.device, format.rate);
    }
}

std::string failed(OSStatus status) { return "start failed (status " + std::to_string(status) + ")"; }


std::shared_ptr<HalMic> openMic(Shared& shared) {
    auto mic = std::make_shared<HalMic>();
    mic->shared = &shared;
    listen(kAudioObjectSystemObject, kSystemWatched, std::size(kSystemWatched), *mic, true);
    return mic;
}

void closeMic(HalMic& mic) { listen(kAudioObjectSystemObject, kSystemWatched, std::size(kSystemWatched), mic, false); }

void tearDownMic(HalMic& mic) {
    listenToDevice(mic, false);
    mic.watched = kAudioObjectUnknown;
    mic.watchedStream = kAudioObjectUnknown;
    if (mic.running) AudioDeviceStop(mic.device, mic.proc);
    mic.running = false;
    if (mic.proc != nullptr) AudioDeviceDestroyIOProcID(mic.device, mic.proc);
    mic.proc = nullptr;
    mic.device = kAudioObjectUnknown;
    mic.stream = kAudioObjectUnknown;
    mic.context.reset();
}

std::optional<std::string> buildMic(HalMic& mic, uint32_t generation) {
    mic.news.fetch_and(~(kNewsAlive | kNewsStopped));
    mic.device = getDefaultInputID();
    if (mic.device == kAudioObjectUnknown) return std::string("no default input");
    StreamFormat format;
    OSStatus status = readInputFormat(mic.device, format);
    if (status != noErr) {
        mic.device = kAudioObjectUnknown;
        return failed(status);
    }
    mic.stream = firstInputStream(mic.device);
    mic.context = std::make_unique<MicContext>();
    mic.context->shared = mic.shared;
    mic.context->generation = generation;
    mic.context->news = &mic.news;
    takeFormat(mic, format);
    mic.watched = mic.device;
    mic.watchedStream = mic.stream;
    listenToDevice(mic, true);
    status = AudioDeviceCreateIOProcID(mic.device, onInput, mic.context.get(), &mic.proc);
    if (status == noErr) status = AudioDeviceStart(mic.device, mic.proc);
    if (status != noErr) {
        tearDownMic(mic);
        return failed(status);
    }
    mic.running = true;
    return std::nullopt;
}

MicNews serviceMic(HalMic& mic) {
    MicNews news;
    uint32_t bits = mic.news.exchange(0);
    if (bits & kNewsRestarted) {
        // "Listeners must be re-established" after a restart of the service,
        // and what was read of the device read again.
        listen(kAudioObjectSystemObject, kSystemWatched, std::size(kSystemWatched), mic, false);
        listen(kAudioObjectSystemObject, kSystemWatched, std::size(kSystemWatched), mic, true);
        if (mic.running) {
            listenToDevice(mic, false);
            listenToDevice(mic, true);
        }
        bits |= kNewsDefaultInput | kNewsAlive | kNewsFormat;
    }
    if (bits & kNewsDefaultInput) {
        const AudioObjectID input = getDefaultInputID();
        news.none = input == kAudioObjectUnknown;
        if (input != mic.device) news.rebuild = Rebuild::defaultInput;
    }
    if (!mic.running) return news;
    if (bits & kNewsAlive) {
        const AudioObjectPropertyAddress alive = globalAddress(kAudioDevicePropertyDeviceIsAlive);
        UInt32 value = 1, size = sizeof value;
        const OSStatus status = AudioObjectGetPropertyData(mic.device, &alive, 0, nullptr, &size, &value);
        if (status != noErr || value == 0) news.rebuild = std::max(news.rebuild, Rebuild::deviceGone);
    }
    if (bits & kNewsStopped) news.rebuild = std::max(news.rebuild, Rebuild::stalled);
    if (news.rebuild != Rebuild::none || !(bits & kNewsFormat)) return news;
    // A new rate is followed as the system's is, by the converter, with no
    // rebuild; new channels need a new IO.
    StreamFormat format;
    const OSStatus status = readInputFormat(mic.device, format);
    if (status != noErr) return news;
    if (format.channels != mic.format.channels) news.rebuild = Rebuild::formatChanged;
    else if (format.rate != mic.format.rate) takeFormat(mic, format);
    return news;
}

}  // namespace

// The tap's backend's mic: the default input, on the same calls.
extern const MicOps kHalMicOps;
const MicOps kHalMicOps = {
    [](Shared& shared, Source&) -> std::shared_ptr<MicSource> { return openMic(shared); },
    [](MicSource& mic, uint32_t generation) { return buildMic(static_cast<HalMic&>(mic), generation); },
    [](MicSource& mic) { tearDownMic(static_cast<HalMic&>(mic)); },
    [](MicSource& mic) { return serviceMic(static_cast<HalMic&>(mic)); },
    [](MicSource& mic) { closeMic(static_cast<HalMic&>(mic)); },
};
