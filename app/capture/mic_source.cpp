// capture --mic on Core Audio (and on the simulated audio system): the
// default input device, through an IO proc of its own at its own rate and
// clock, into the core's mic ring. The core places it beside the tap's sound
// by the host time stamps of both. Its listeners only note what changed; the
// main thread reads it back. ('rnlp' is NULL already: the tap's source set it
// before any listener.)
#include <algorithm>
#include <atomic>

#include "app/capture/capture.h"
#include "app/capture/io_buffers.h"
#include "audio/devices.h"

namespace {

// Bits that onNotify sets and serviceMic takes. Repeated notifications between two calls of
// serviceMic merge into one bit, so a bit says that something changed, not how often.
enum : uint32_t {
    kNewsDefaultInput = 1u << 0,
    kNewsAlive = 1u << 1,
    kNewsStopped = 1u << 2,
};

const AudioObjectPropertySelector kDeviceWatched[] = {kAudioDevicePropertyDeviceIsAlive,
                                                      kAudioDevicePropertyIOStoppedAbnormally};

// What the IO proc is handed. Each build makes a new one, so the generation stays fixed for as
// long as that proc lives.
struct MicContext {
    Shared* shared = nullptr;
    uint32_t generation = 0;
};

}  // namespace

struct MicSource {
    Shared* shared = nullptr;
    std::atomic<uint32_t> news{0};
    // The device as the listener sees it: atomic, because onNotify reads it while the main thread
    // changes it. `device` is the main thread's own copy.
    std::atomic<AudioObjectID> watched{kAudioObjectUnknown};
    AudioObjectID device = kAudioObjectUnknown;
    AudioDeviceIOProcID proc = nullptr;
    bool running = false;
    std::unique_ptr<MicContext> context;
};

namespace {

OSStatus onNotify(AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress* addresses, void* data) {
    auto* mic = static_cast<MicSource*>(data);
    uint32_t bits = 0;
    for (UInt32 i = 0; i < count; ++i) {
        const AudioObjectPropertySelector selector = addresses[i].mSelector;
        if (object == kAudioObjectSystemObject && selector == kAudioHardwarePropertyDefaultInputDevice) bits |= kNewsDefaultInput;
        // Drops a notification from a device that is no longer watched, and all device news while
        // none is.
        if (object != kAudioObjectUnknown && object == mic->watched) {
            if (selector == kAudioDevicePropertyDeviceIsAlive) bits |= kNewsAlive;
            if (selector == kAudioDevicePropertyIOStoppedAbnormally) bits |= kNewsStopped;
        }
    }
    // The bits are stored before the wake, so the main thread finds them when it looks.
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
    deliverIO(*context->shared, context->shared->mic, context->generation, ioBuffersOf(*input), inputTime);
    return noErr;
}

// A removal takes effect only with the same address, callback and data pointer as the addition, so
// `mic` must stay at one address while it listens.
void listen(AudioObjectID object, const AudioObjectPropertySelector* selectors, size_t count, MicSource& mic, bool on) {
    for (size_t i = 0; i < count; ++i) {
        const AudioObjectPropertyAddress address = globalAddress(selectors[i]);
        if (on) AudioObjectAddPropertyListener(object, &address, onNotify, &mic);
        else AudioObjectRemovePropertyListener(object, &address, onNotify, &mic);
    }
}

const AudioObjectPropertySelector kDefaultInput = kAudioHardwarePropertyDefaultInputDevice;

}  // namespace

// Only starts watching for a change of the default input; no device is touched until buildMic.
std::shared_ptr<MicSource> openMic(Shared& shared, Source&) {
    auto mic = std::make_shared<MicSource>();
    mic->shared = &shared;
    listen(kAudioObjectSystemObject, &kDefaultInput, 1, *mic, true);
    return mic;
}

void closeMic(MicSource& mic) { listen(kAudioObjectSystemObject, &kDefaultInput, 1, mic, false); }

// Undoes a whole or a partial build, and does nothing on a second call, since each step checks its
// own field. The context goes last because the IO proc reads it until it is stopped and destroyed.
void tearDownMic(MicSource& mic) {
    if (mic.device != kAudioObjectUnknown) listen(mic.device, kDeviceWatched, std::size(kDeviceWatched), mic, false);
    mic.watched = kAudioObjectUnknown;
    if (mic.running) AudioDeviceStop(mic.device, mic.proc);
    mic.running = false;
    if (mic.proc != nullptr) AudioDeviceDestroyIOProcID(mic.device, mic.proc);
    mic.proc = nullptr;
    mic.device = kAudioObjectUnknown;
    mic.context.reset();
}

// Returns nothing on success, else the reason as text. An earlier build must be torn down first:
// the device, proc and context are overwritten here.
std::optional<std::string> buildMic(MicSource& mic, uint32_t generation) {
    // Forgets news of the previous device but keeps a default input change for serviceMic: bits 7
    // become 1.
    mic.news.fetch_and(~(kNewsAlive | kNewsStopped));
    mic.device = getDefaultInputID();
    if (mic.device == kAudioObjectUnknown) return std::string("no default input");
    StreamFormat format;
    OSStatus status = readInputFormat(mic.device, format);
    if (status != noErr) {
        // No listener was added yet, so tearDownMic must find no device to remove one from.
        mic.device = kAudioObjectUnknown;
        return "start failed (status " + std::to_string(status) + ")";
    }
    // Set before the start, since the IO proc can run as soon as the device does.
    mic.shared->mic.sourceRate = format.rate;
    mic.shared->micChannels = format.channels;
    mic.context = std::make_unique<MicContext>();
    mic.context->shared = mic.shared;
    mic.context->generation = generation;
    mic.watched = mic.device;
    listen(mic.device, kDeviceWatched, std::size(kDeviceWatched), mic, true);
    status = AudioDeviceCreateIOProcID(mic.device, onInput, mic.context.get(), &mic.proc);
    if (status == noErr) status = AudioDeviceStart(mic.device, mic.proc);
    if (status != noErr) {
        // `running` is still false here, so this destroys a created proc without stopping it.
        tearDownMic(mic);
        return "start failed (status " + std::to_string(status) + ")";
    }
    mic.running = true;
    return std::nullopt;
}

MicNews serviceMic(MicSource& mic) {
    MicNews news;
    // Takes and clears the bits in one step; one set after this waits for the next call.
    const uint32_t bits = mic.news.exchange(0);
    if (bits & kNewsDefaultInput) {
        const AudioObjectID input = getDefaultInputID();
        news.none = input == kAudioObjectUnknown;
        // A notification that leaves the same device as default causes no rebuild. If the default
        // is gone while a device is recorded, both `none` and a rebuild are reported.
        if (input != mic.device) news.rebuild = Rebuild::defaultInput;
    }
    if (!mic.running) return news;
    if (bits & kNewsAlive) {
        const AudioObjectPropertyAddress alive = globalAddress(kAudioDevicePropertyDeviceIsAlive);
        UInt32 value = 1, size = sizeof value;
        const OSStatus status = AudioObjectGetPropertyData(mic.device, &alive, 0, nullptr, &size, &value);
        // A device that can't be asked counts as gone. With several bits set, the greatest Rebuild
        // value wins.
        if (status != noErr || value == 0) news.rebuild = std::max(news.rebuild, Rebuild::deviceGone);
    }
    if (bits & kNewsStopped) news.rebuild = std::max(news.rebuild, Rebuild::stalled);
    return news;
}
