// capture's source on Core Audio (and on the simulated audio system): a
// private process tap in a private aggregate that holds only the tap, run at
// its own rate. The IO proc copies what it is handed into the core's ring;
// the listeners only note what changed, and the main thread reads it back.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "app/capture/backend.h"
#include "app/capture/capture.h"
#include "app/capture/io_buffers.h"
#include "audio/cf_ref.h"
#include "audio/devices.h"
#include "audio/taps.h"

namespace {

// Selectors of macOS 14 (process objects and taps), written as their codes:
// the SDK marks them as new there, and a build for macOS 11 would need a
// guard at each use; capture asks for taps before it uses any.
constexpr AudioObjectPropertySelector kProcessObjectList = 0x70727323;         // 'prs#'
constexpr AudioObjectPropertySelector kTranslatePIDToProcessObject = 0x69643270; // 'id2p'
constexpr AudioObjectPropertySelector kProcessIsRunningOutput = 0x7069726F;    // 'piro'
constexpr AudioObjectPropertySelector kTapUID = 0x74756964;                    // 'tuid'
constexpr AudioObjectPropertySelector kTapFormat = 0x74666D74;                 // 'tfmt'
// The keys of an aggregate's taps (kAudioAggregateDeviceTapListKey,
// kAudioSubTapUIDKey, kAudioSubTapDriftCompensationKey), which an SDK before
// macOS 14 does not name.
#define LOOPWIRE_TAP_LIST_KEY "taps"
#define LOOPWIRE_SUB_TAP_UID_KEY "uid"
#define LOOPWIRE_SUB_TAP_DRIFT_KEY "drift"

// Pids translated again, and the build checked, this often by the wall
// clock: a guard against notifications that never come, whose cost is the
// system's time, not the audio's.
constexpr std::chrono::seconds kGuardEvery{1};
// How long a new aggregate has to come alive and list its input stream: the
// platform makes it ready in its own time, and a read before then fails.
constexpr std::chrono::milliseconds kReadyWithin{2000};
constexpr std::chrono::milliseconds kReadyPoll{10};

// What the listeners note, for the main thread to read back.
enum : uint32_t {
    kNewsDefaultOutput = 1u << 0,
    kNewsProcesses = 1u << 1,
    kNewsRestarted = 1u << 2,
    kNewsFormat = 1u << 3,
    kNewsAlive = 1u << 4,
    kNewsStopped = 1u << 5,
};

const AudioObjectPropertySelector kSystemWatched[] = {kAudioHardwarePropertyDefaultOutputDevice, kProcessObjectList,
                                                      kAudioHardwarePropertyServiceRestarted};
const AudioObjectPropertySelector kAggregateWatched[] = {kAudioDevicePropertyNominalSampleRate,
                                                         kAudioDevicePropertyDeviceIsAlive,
                                                         kAudioDevicePropertyIOStoppedAbnormally};

// What one build's IO proc needs.
struct IOContext {
    Shared* shared = nullptr;
    uint32_t generation = 0;
    std::atomic<uint32_t>* news = nullptr;
    std::atomic<uint32_t> channels{0};  // what the format said; the main thread changes it
};

}  // namespace

struct TapSource : Source {
    Shared* shared = nullptr;
    std::atomic<uint32_t> news{0};
    std::atomic<AudioObjectID> watchedTap{kAudioObjectUnknown}, watchedAggregate{kAudioObjectUnknown};
    AudioObjectID tap = kAudioObjectUnknown, aggregate = kAudioObjectUnknown;
    AudioDeviceIOProcID proc = nullptr;
    bool running = false;
    std::unique_ptr<IOContext> context;
    StreamFormat format;
    TapRequest request;  // what the tap was last described with
    AudioObjectID defaultOutput = kAudioObjectUnknown;
    std::chrono::steady_clock::time_point guardedAt;
};

namespace {

OSStatus onNotify(AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress* addresses, void* data) {
    auto* source = static_cast<TapSource*>(data);
    uint32_t bits = 0;
    for (UInt32 i = 0; i < count; ++i) {
        const AudioObjectPropertySelector selector = addresses[i].mSelector;
        // Only what the tool signed up for: the list may hold other addresses.
        if (object == kAudioObjectSystemObject) {
            if (selector == kAudioHardwarePropertyDefaultOutputDevice) bits |= kNewsDefaultOutput;
            if (selector == kProcessObjectList) bits |= kNewsProcesses;
            if (selector == kAudioHardwarePropertyServiceRestarted) bits |= kNewsRestarted;
        } else if (object != kAudioObjectUnknown && object == source->watchedTap) {
            if (selector == kTapFormat) bits |= kNewsFormat;
        } else if (object != kAudioObjectUnknown && object == source->watchedAggregate) {
            if (selector == kAudioDevicePropertyNominalSampleRate) bits |= kNewsFormat;
            if (selector == kAudioDevicePropertyDeviceIsAlive) bits |= kNewsAlive;
            if (selector == kAudioDevicePropertyIOStoppedAbnormally) bits |= kNewsStopped;
        }
    }
    if (bits != 0) {
        source->news.fetch_or(bits);
        wakeMain(*source->shared);
    }
    return noErr;
}

// The IO proc: real-time safe, no allocation, no lock, no system call.
OSStatus onIO(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp* inputTime,
              AudioBufferList*, const AudioTimeStamp*, void* data) {
    auto* context = static_cast<IOContext*>(data);
    if (input == nullptr || input->mNumberBuffers == 0) return noErr;
    const IOBuffers io = ioBuffersOf(*input);
    // What it is handed is not what the format said: read it again.
    if (io.total != context->channels.load(std::memory_order_relaxed)) {
        context->news->fetch_or(kNewsFormat, std::memory_order_relaxed);
    }
    deliverIO(*context->shared, context->shared->system, context->generation, io, inputTime);
    return noErr;
}

// A private aggregate that holds only the tap, drift-compensated: no
// sub-device, so no microphone of a headset can bleed in; no tapautostart.
CFRef<CFDictionaryRef> tapAggregateDescription(const std::string& uid, const std::string& tap) {
    CFRef<CFStringRef> name = makeString("loopwire capture");
    CFRef<CFStringRef> uidValue = makeString(uid);
    CFRef<CFStringRef> tapValue = makeString(tap);
    const SInt64 one = 1;
    CFRef<CFNumberRef> yes(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &one));
    const void* tapKeys[] = {CFSTR(LOOPWIRE_SUB_TAP_UID_KEY), CFSTR(LOOPWIRE_SUB_TAP_DRIFT_KEY)};
    const void* tapValues[] = {tapValue.get(), yes.get()};
    CFRef<CFDictionaryRef> entry(CFDictionaryCreate(kCFAllocatorDefault, tapKeys, tapValues, 2,
                                                    &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    const void* entries[] = {entry.get()};
    CFRef<CFArrayRef> taps(CFArrayCreate(kCFAllocatorDefault, entries, 1, &kCFTypeArrayCallBacks));
    CFRef<CFArrayRef> none(CFArrayCreate(kCFAllocatorDefault, nullptr, 0, &kCFTypeArrayCallBacks));
    const void* keys[] = {CFSTR(kAudioAggregateDeviceNameKey), CFSTR(kAudioAggregateDeviceUIDKey),
                          CFSTR(kAudioAggregateDeviceIsPrivateKey), CFSTR(kAudioAggregateDeviceSubDeviceListKey),
                          CFSTR(LOOPWIRE_TAP_LIST_KEY)};
    const void* values[] = {name.get(), uidValue.get(), yes.get(), none.get(), taps.get()};
    return CFRef<CFDictionaryRef>(CFDictionaryCreate(kCFAllocatorDefault, keys, values, 5, &kCFTypeDictionaryKeyCallBacks,
                                                     &kCFTypeDictionaryValueCallBacks));
}

std::optional<AudioObjectID> processObjectOf(pid_t pid) {
    const AudioObjectPropertyAddress address = globalAddress(kTranslatePIDToProcessObject);
    AudioObjectID object = kAudioObjectUnknown;
    UInt32 size = sizeof(object);
    const SInt32 qualifier = static_cast<SInt32>(pid);
    if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, sizeof(qualifier), &qualifier, &size, &object) !=
            noErr ||
        object == kAudioObjectUnknown) {
        return std::nullopt;
    }
    return object;
}

// The tap's processes, translated afresh: a pid that plays nothing yet has
// no process object, and is no error.
TapRequest tapRequest(const Options& options) {
    TapRequest request;
    request.mono = options.channels == 1;
    request.mixdown = !options.includePids.empty();
    std::vector<pid_t> pids = request.mixdown ? options.includePids : options.excludePids;
    std::vector<pid_t> trees = options.excludeTrees;
    for (size_t i = 0; i < trees.size() && i < 4096; ++i) {
        if (std::find(pids.begin(), pids.end(), trees[i]) != pids.end()) continue;
        pids.push_back(trees[i]);
        for (pid_t child : childProcessIDs(trees[i])) trees.push_back(child);
    }
    for (pid_t pid : pids) {
        if (std::optional<AudioObjectID> object = processObjectOf(pid)) request.processes.push_back(*object);
    }
    std::sort(request.processes.begin(), request.processes.end());
    request.processes.erase(std::unique(request.processes.begin(), request.processes.end()), request.processes.end());
    return request;
}

bool isLeftOut(const TapRequest& request, AudioObjectID process) {
    const bool listed = std::find(request.processes.begin(), request.processes.end(), process) != request.processes.end();
    return listed != request.mixdown;
}

std::string failed(const char* what, OSStatus status) {
    return std::string(what) + " failed (status " + std::to_string(status) + ")";
}

bool isGone(OSStatus status) { return status == kAudioHardwareBadObjectError || status == kAudioHardwareBadDeviceError; }

std::optional<StreamFormat> tapFormat(AudioObjectID tap) {
    const AudioObjectPropertyAddress address = globalAddress(kTapFormat);
    AudioStreamBasicDescription description{};
    UInt32 size = sizeof description;
    if (AudioObjectGetPropertyData(tap, &address, 0, nullptr, &size, &description) != noErr) return std::nullopt;
    return StreamFormat{static_cast<uint32_t>(description.mSampleRate + 0.5), description.mChannelsPerFrame};
}

std::string described(const StreamFormat& format) {
    return std::to_string(format.rate) + " Hz, " + std::to_string(format.channels) + " channels";
}

void listen(AudioObjectID object, const AudioObjectPropertySelector* selectors, size_t count, TapSource& source, bool on) {
    for (size_t i = 0; i < count; ++i) {
        const AudioObjectPropertyAddress address = globalAddress(selectors[i]);
        if (on) AudioObjectAddPropertyListener(object, &address, onNotify, &source);
        else AudioObjectRemovePropertyListener(object, &address, onNotify, &source);
    }
}

// Notifications come on the HAL's own thread only once 'rnlp' is NULL: else
// they wait for a main run loop, which this tool never runs.
void listenToSystem(TapSource& source) {
    const AudioObjectPropertyAddress runLoop = globalAddress(kAudioHardwarePropertyRunLoop);
    CFRunLoopRef none = nullptr;
    AudioObjectSetPropertyData(kAudioObjectSystemObject, &runLoop, 0, nullptr, sizeof none, &none);
    listen(kAudioObjectSystemObject, kSystemWatched, std::size(kSystemWatched), source, true);
}

// Sets the tap's processes when they are not those it has; a warning when
// the set fails.
std::optional<std::string> describeAgain(TapSource& source) {
    TapRequest request = tapRequest(source.shared->options);
    if (request.processes == source.request.processes) return std::nullopt;
    const OSStatus status = setTapProcesses(source.tap, request);
    if (status != noErr) return "excluded processes could not be set (status " + std::to_string(status) + ")";
    source.request = request;
    return std::nullopt;
}

// Waits, for kReadyWithin at most, until a new aggregate is alive and its
// input stream's format can be read: the read's last status.
OSStatus readFormatWhenReady(AudioObjectID aggregate, StreamFormat& format) {
    const auto until = std::chrono::steady_clock::now() + kReadyWithin;
    const AudioObjectPropertyAddress alive = globalAddress(kAudioDevicePropertyDeviceIsAlive);
    for (;;) {
        UInt32 value = 0, size = sizeof value;
        OSStatus status = AudioObjectGetPropertyData(aggregate, &alive, 0, nullptr, &size, &value);
        if (status == noErr && value == 0) status = kAudioHardwareNotRunningError;
        if (status == noErr) status = readInputFormat(aggregate, format);
        if (status == noErr || isGone(status) || std::chrono::steady_clock::now() >= until) return status;
        std::this_thread::sleep_for(kReadyPoll);
    }
}

// What the default output says lies between its stamps and the air, in
// frames at its rate: read and reported, not applied, as a tap's stamps may
// already hold it.
int64_t readOutputDelayFrames() {
    const AudioObjectID output = getDefaultOutputID();
    if (output == kAudioObjectUnknown) return -1;
    return static_cast<int64_t>(totalFrames(readDeviceDelays(output, kAudioObjectPropertyScopeOutput)));
}


std::optional<std::string> tapsUnavailable() {
    if (!processTapsAvailable()) return std::string("capture needs macOS 14.2 or later");
    return std::nullopt;
}

std::shared_ptr<TapSource> openSource(Shared& shared) {
    auto source = std::make_shared<TapSource>();
    source->shared = &shared;
    listenToSystem(*source);
    return source;
}

void closeSource(TapSource& source) { listen(kAudioObjectSystemObject, kSystemWatched, std::size(kSystemWatched), source, false); }

void tearDownSource(TapSource& source) {
    if (source.aggregate != kAudioObjectUnknown) {
        listen(source.aggregate, kAggregateWatched, std::size(kAggregateWatched), source, false);
    }
    if (source.tap != kAudioObjectUnknown) listen(source.tap, &kTapFormat, 1, source, false);
    source.watchedTap = kAudioObjectUnknown;
    source.watchedAggregate = kAudioObjectUnknown;
    if (source.running) AudioDeviceStop(source.aggregate, source.proc);
    source.running = false;
    if (source.proc != nullptr) AudioDeviceDestroyIOProcID(source.aggregate, source.proc);
    source.proc = nullptr;
    if (source.aggregate != kAudioObjectUnknown) AudioHardwareDestroyAggregateDevice(source.aggregate);
    source.aggregate = kAudioObjectUnknown;
    if (source.tap != kAudioObjectUnknown) destroyProcessTap(source.tap);
    source.tap = kAudioObjectUnknown;
    source.context.reset();
}

std::optional<std::string> buildSource(TapSource& source, uint32_t generation, SourceNews& news) {
    source.request = tapRequest(source.shared->options);
    OSStatus status = createProcessTap(source.request, source.tap);
    if (status != noErr) {
        source.tap = kAudioObjectUnknown;
        return failed("tap", status);
    }
    std::optional<std::string> uid = getStringProperty(source.tap, kTapUID);
    if (!uid) {
        tearDownSource(source);
        return failed("tap", kAudioHardwareUnspecifiedError);
    }
    CFRef<CFDictionaryRef> description =
        tapAggregateDescription("com.ovra.capture." + std::to_string(::getpid()) + "." + *uid, *uid);
    status = AudioHardwareCreateAggregateDevice(description.get(), &source.aggregate);
    if (status != noErr) {
        source.aggregate = kAudioObjectUnknown;
        tearDownSource(source);
        return failed("aggregate", status);
    }
    // The aggregate runs at its tap's rate, never set: what its input says
    // is what the IO proc is handed.
    status = readFormatWhenReady(source.aggregate, source.format);
    if (status != noErr) {
        tearDownSource(source);
        return failed("start", status);
    }
    if (std::optional<StreamFormat> tap = tapFormat(source.tap);
        tap && (tap->rate != source.format.rate || tap->channels != source.format.channels)) {
        news.warnings.push_back("the tap's format (" + described(*tap) + ") differs from its aggregate's input (" +
                                described(source.format) + ")");
    }
    source.shared->system.sourceRate = source.format.rate;
    source.shared->outputDelayFrames = readOutputDelayFrames();
    source.context = std::make_unique<IOContext>();
    source.context->shared = source.shared;
    source.context->generation = generation;
    source.context->news = &source.news;
    source.context->channels = source.format.channels;
    source.watchedTap = source.tap;
    source.watchedAggregate = source.aggregate;
    listen(source.tap, &kTapFormat, 1, source, true);
    listen(source.aggregate, kAggregateWatched, std::size(kAggregateWatched), source, true);
    status = AudioDeviceCreateIOProcID(source.aggregate, onIO, source.context.get(), &source.proc);
    if (status == noErr) status = AudioDeviceStart(source.aggregate, source.proc);
    if (status != noErr) {
        tearDownSource(source);
        return failed("start", status);
    }
    source.running = true;
    source.defaultOutput = getDefaultOutputID();
    source.guardedAt = std::chrono::steady_clock::now();
    return std::nullopt;
}

SourceNews serviceSource(TapSource& source) {
    SourceNews news;
    const uint32_t bits = source.news.exchange(0);
    if (bits & kNewsRestarted) {
        // "Listeners must be re-established" after a restart of the service.
        listen(kAudioObjectSystemObject, kSystemWatched, std::size(kSystemWatched), source, false);
        listenToSystem(source);
        news.rebuild = Rebuild::serviceRestarted;
        return news;
    }
    if (!source.running) return news;
    const auto now = std::chrono::steady_clock::now();
    const bool guard = now - source.guardedAt >= kGuardEvery;
    if (guard) source.guardedAt = now;
    if ((bits & kNewsAlive) || guard) {
        const AudioObjectPropertyAddress alive = globalAddress(kAudioDevicePropertyDeviceIsAlive);
        UInt32 value = 1, size = sizeof value;
        const OSStatus status = AudioObjectGetPropertyData(source.aggregate, &alive, 0, nullptr, &size, &value);
        if (isGone(status) || (status == noErr && value == 0)) news.rebuild = Rebuild::deviceGone;
    }
    if (guard && news.rebuild == Rebuild::none) {
        const AudioObjectPropertyAddress uid = globalAddress(kTapUID);
        UInt32 size = 0;
        if (isGone(AudioObjectGetPropertyDataSize(source.tap, &uid, 0, nullptr, &size))) news.rebuild = Rebuild::deviceGone;
    }
    if (bits & kNewsStopped) news.rebuild = std::max(news.rebuild, Rebuild::stalled);
    if (news.rebuild != Rebuild::none) return news;
    if (bits & kNewsDefaultOutput) {
        const AudioObjectID output = getDefaultOutputID();
        if (output != kAudioObjectUnknown && output != source.defaultOutput) {
            source.defaultOutput = output;
            news.outputChanged = true;
        }
    }
    // A global tap follows the system's rate: a change is the converter's
    // to follow, with no rebuild.
    if (bits & (kNewsFormat | kNewsDefaultOutput)) {
        StreamFormat format;
        const OSStatus status = readInputFormat(source.aggregate, format);
        if (isGone(status)) {
            news.rebuild = Rebuild::deviceGone;
            return news;
        }
        if (status == noErr && (format.rate != source.format.rate || format.channels != source.format.channels)) {
            source.format = format;
            source.shared->system.sourceRate = format.rate;
            source.context->channels = format.channels;
        }
    }
    if ((bits & kNewsProcesses) || guard) {
        if (std::optional<std::string> warning = describeAgain(source)) news.warnings.push_back(*warning);
    }
    return news;
}

// The tap's own processes, as last described, say which it hears.
bool sourceHearsSomething(TapSource& source) {
    const TapRequest& request = source.request;
    std::vector<AudioObjectID> processes;
    if (readIDs(kAudioObjectSystemObject, globalAddress(kProcessObjectList), processes) != noErr) return false;
    const AudioObjectPropertyAddress running = globalAddress(kProcessIsRunningOutput);
    for (AudioObjectID process : processes) {
        UInt32 playing = 0;
        UInt32 bytes = sizeof(playing);
        if (!isLeftOut(request, process) &&
            AudioObjectGetPropertyData(process, &running, 0, nullptr, &bytes, &playing) == noErr && playing != 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Core Audio, or the simulated audio system that answers the same calls.
const SourceOps kTapOps = {
    [](Shared& shared) -> std::shared_ptr<Source> { return openSource(shared); },
    [](Source& source, uint32_t generation, SourceNews& news) {
        return buildSource(static_cast<TapSource&>(source), generation, news);
    },
    [](Source& source) { tearDownSource(static_cast<TapSource&>(source)); },
    [](Source& source) { return serviceSource(static_cast<TapSource&>(source)); },
    [](Source& source) { return sourceHearsSomething(static_cast<TapSource&>(source)); },
    [](Source& source) { closeSource(static_cast<TapSource&>(source)); },
};

extern const MicOps kHalMicOps;
extern const Backend kTapBackend;
const Backend kTapBackend = {
#if LOOPWIRE_AUDIO_COREAUDIO
    "coreaudio",
#else
    "simulated",
#endif
    tapsUnavailable,
    audioClockNanos,
    &kTapOps,
    &kHalMicOps,
    "no tap could be rebuilt for 30 s",
    // A tap gives exact zeros, and no prompt, when the app that spawned the
    // tool (the responsible process) has no System Audio Recording permission.
    "the tap has given exact zeros from the start while a process plays: the app that started loopwire most "
    "likely lacks the System Audio Recording permission (its Info.plist needs NSAudioCaptureUsageDescription)",
};
