// capture: streams what the system plays through a private process tap in a
// private aggregate that holds only the tap, and leaves nothing behind. The
// one threaded command: the HAL's IO thread copies each buffer into a
// lock-free ring, a writer thread converts and writes standard output, and
// the main thread watches signals, standard input, the HAL's listeners and
// the clock, and writes the events (standard error, one JSON object a line).
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/commands.h"
#include "audio/cf_ref.h"
#include "audio/devices.h"
#include "audio/taps.h"

namespace {

constexpr std::string_view kUsage =
    "usage: loopwire capture [--rate HZ] [--channels 1|2] [--format f32le|s16le] [--exclude-pid PID]... "
    "[--exclude-tree PID]... [--include-pid PID]...";

constexpr uint64_t kMs = 1000000;             // nanoseconds
constexpr uint64_t kQuietNs = 250 * kMs;      // a change settles this long before the rebuild
constexpr uint64_t kFirstRetryNs = 100 * kMs;
constexpr uint64_t kLongestRetryNs = 5000 * kMs;
constexpr uint64_t kGiveUpNs = 30000 * kMs;
constexpr uint64_t kSilentNs = 3000 * kMs;
constexpr uint64_t kSummaryNs = 1000 * kMs;   // gap and dropped, at most one of each this often
constexpr size_t kRingFrames = size_t{1} << 17;

// Selectors of macOS 14 (process objects and taps), written as their codes:
// the SDK marks them as new there, and a build for macOS 11 would need a
// guard at each use; capture asks for taps before it uses any.
constexpr AudioObjectPropertySelector kProcessObjectList = 0x70727323;         // 'prs#'
constexpr AudioObjectPropertySelector kTranslatePIDToProcessObject = 0x69643270; // 'id2p'
constexpr AudioObjectPropertySelector kProcessIsRunningOutput = 0x7069726F;    // 'piro'
constexpr AudioObjectPropertySelector kTapUID = 0x74756964;                    // 'tuid'
// The keys of an aggregate's taps (kAudioAggregateDeviceTapListKey,
// kAudioSubTapUIDKey, kAudioSubTapDriftCompensationKey), which an SDK before
// macOS 14 does not name.
#define LOOPWIRE_TAP_LIST_KEY "taps"
#define LOOPWIRE_SUB_TAP_UID_KEY "uid"
#define LOOPWIRE_SUB_TAP_DRIFT_KEY "drift"

enum class Format { f32le, s16le };

struct Options {
    uint32_t rate = 48000;
    uint32_t channels = 2;
    Format format = Format::f32le;
    std::vector<pid_t> excludePids, excludeTrees, includePids;
};

std::optional<uint32_t> parseNumber(const std::string& text, uint32_t low, uint32_t high) {
    std::optional<AudioObjectID> value = parseDeviceID(text);
    if (!value || *value < low || *value > high) return std::nullopt;
    return *value;
}

std::optional<Options> parseOptions(const std::vector<std::string>& args) {
    Options options;
    bool rate = false, channels = false, format = false;
    for (size_t i = 2; i < args.size(); i += 2) {
        if (i + 1 >= args.size()) return std::nullopt;
        const std::string& name = args[i];
        const std::string& value = args[i + 1];
        if (name == "--rate" && !rate) {
            std::optional<uint32_t> hz = parseNumber(value, 8000, 192000);
            if (!hz) return std::nullopt;
            options.rate = *hz;
            rate = true;
        } else if (name == "--channels" && !channels && (value == "1" || value == "2")) {
            options.channels = value == "1" ? 1 : 2;
            channels = true;
        } else if (name == "--format" && !format && (value == "f32le" || value == "s16le")) {
            options.format = value == "f32le" ? Format::f32le : Format::s16le;
            format = true;
        } else if (name == "--exclude-pid" || name == "--exclude-tree" || name == "--include-pid") {
            std::optional<uint32_t> pid = parseNumber(value, 1, 0x7FFFFFFF);
            if (!pid) return std::nullopt;
            auto& list = name == "--exclude-pid" ? options.excludePids
                         : name == "--exclude-tree" ? options.excludeTrees
                                                    : options.includePids;
            list.push_back(static_cast<pid_t>(*pid));
        } else {
            return std::nullopt;
        }
    }
    if (!options.includePids.empty() && (!options.excludePids.empty() || !options.excludeTrees.empty())) {
        return std::nullopt;
    }
    return options;
}

// A single-producer, single-consumer ring of interleaved samples: the IO
// thread pushes, the writer pops, neither waits for the other.
struct Ring {
    std::vector<float> samples;
    std::atomic<size_t> head{0};  // written, in samples
    std::atomic<size_t> tail{0};  // read
};

size_t ringFree(const Ring& ring) {
    return ring.samples.size() - (ring.head.load(std::memory_order_relaxed) - ring.tail.load(std::memory_order_acquire));
}

// Pushes `frames` frames of `from` (fromChannels a frame) as `channels` a
// frame; false, and nothing pushed, when they do not fit.
bool ringPush(Ring& ring, const float* from, size_t frames, uint32_t fromChannels, uint32_t channels) {
    const size_t count = frames * channels;
    if (count > ringFree(ring)) return false;
    const size_t head = ring.head.load(std::memory_order_relaxed);
    const size_t size = ring.samples.size();
    for (size_t f = 0; f < frames; ++f) {
        for (uint32_t c = 0; c < channels; ++c) {
            float value = 0;
            if (from != nullptr && fromChannels > 0) {
                if (fromChannels == channels) value = from[f * fromChannels + c];
                else if (channels == 1) value = 0.5f * (from[f * fromChannels] + from[f * fromChannels + (fromChannels > 1 ? 1 : 0)]);
                else value = from[f * fromChannels + std::min(c, fromChannels - 1)];
            }
            ring.samples[(head + f * channels + c) % size] = value;
        }
    }
    ring.head.store(head + count, std::memory_order_release);
    return true;
}

size_t ringPop(Ring& ring, float* to, size_t most) {
    const size_t tail = ring.tail.load(std::memory_order_relaxed);
    const size_t count = std::min(most, ring.head.load(std::memory_order_acquire) - tail);
    const size_t size = ring.samples.size();
    for (size_t i = 0; i < count; ++i) to[i] = ring.samples[(tail + i) % size];
    ring.tail.store(tail + count, std::memory_order_release);
    return count;
}

// What the threads share.
struct Shared {
    Options options;
    Ring ring;
    std::atomic<uint64_t> delivered{0};   // frames the IO proc was given (pushed or dropped)
    std::atomic<uint64_t> dropped{0};
    std::atomic<uint64_t> firstHostTime{0};
    std::atomic<uint64_t> written{0};     // frames on standard output
    std::atomic<uint64_t> zeroRun{0};     // frames of exact zeros written last, in a row
    std::atomic<bool> writerStop{false};     // drain the ring, then end
    std::atomic<bool> writerGiveUp{false};   // end now, a reader that does not read notwithstanding
    std::atomic<bool> stdoutClosed{false};
    std::atomic<int> change{0};           // a rebuild's reason, 0 for none
    std::atomic<uint64_t> changedAt{0};
    std::atomic<bool> processesChanged{false};
    int wake[2] = {-1, -1};               // a byte wakes the main thread
};

std::atomic<int> stopSignal{0};
int signalWake = -1;

void onSignal(int number) {
    stopSignal = number;
    const char byte = 1;
    if (signalWake >= 0) (void)!::write(signalWake, &byte, 1);
}

void wakeMain(Shared& shared) {
    const char byte = 1;
    (void)!::write(shared.wake[1], &byte, 1);
}

enum Change { kNone = 0, kDefaultOutput = 1, kDeviceGone = 2, kRate = 3 };

const char* changeName(int change) {
    return change == kDefaultOutput ? "default-output" : change == kDeviceGone ? "device-gone" : "rate";
}

// The IO proc: real-time safe, no allocation, no lock, no system call.
OSStatus onIO(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp* inputTime,
              AudioBufferList*, const AudioTimeStamp*, void* data) {
    auto* shared = static_cast<Shared*>(data);
    if (input == nullptr || input->mNumberBuffers == 0) return noErr;
    const AudioBuffer& buffer = input->mBuffers[0];
    const uint32_t channels = buffer.mNumberChannels;
    if (channels == 0 || buffer.mData == nullptr) return noErr;
    const size_t frames = buffer.mDataByteSize / (sizeof(float) * channels);
    uint64_t none = 0;
    if (inputTime != nullptr) shared->firstHostTime.compare_exchange_strong(none, inputTime->mHostTime);
    if (!ringPush(shared->ring, static_cast<const float*>(buffer.mData), frames, channels, shared->options.channels)) {
        shared->dropped.fetch_add(frames, std::memory_order_relaxed);
    }
    shared->delivered.fetch_add(frames, std::memory_order_relaxed);
    return noErr;
}

OSStatus onChange(AudioObjectID, UInt32 count, const AudioObjectPropertyAddress* addresses, void* data) {
    auto* shared = static_cast<Shared*>(data);
    for (UInt32 i = 0; i < count; ++i) {
        const AudioObjectPropertySelector selector = addresses[i].mSelector;
        if (selector == kProcessObjectList) {
            shared->processesChanged = true;
        } else {
            shared->change = selector == kAudioHardwarePropertyDefaultOutputDevice ? kDefaultOutput
                             : selector == kAudioDevicePropertyNominalSampleRate     ? kRate
                                                                                     : kDeviceGone;
            shared->changedAt = audioClockNanos();
        }
    }
    wakeMain(*shared);
    return noErr;
}

bool writeAll(int fd, const void* data, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void writeEvent(const std::string& line) {
    const std::string text = line + "\n";
    writeAll(STDERR_FILENO, text.data(), text.size());
}

// Little-endian samples of the chosen format.
void encode(const float* samples, size_t count, Format format, std::vector<unsigned char>& out) {
    out.resize(count * (format == Format::f32le ? 4 : 2));
    unsigned char* to = out.data();
    for (size_t i = 0; i < count; ++i) {
        if (format == Format::f32le) {
            uint32_t bits;
            std::memcpy(&bits, &samples[i], sizeof bits);
            for (int b = 0; b < 4; ++b) *to++ = static_cast<unsigned char>(bits >> (8 * b));
        } else {
            const float clamped = std::max(-1.0f, std::min(1.0f, samples[i]));
            const auto bits = static_cast<uint16_t>(static_cast<int16_t>(std::lround(clamped * 32767.0f)));
            *to++ = static_cast<unsigned char>(bits);
            *to++ = static_cast<unsigned char>(bits >> 8);
        }
    }
}

// Writes to standard output in pieces a pipe takes whole once it says it
// has room, so that a reader who stopped reading holds the writer only
// until it is told to stop: false when the reader has gone, or when told
// to stop before all was written.
bool writeOut(Shared& shared, const unsigned char* bytes, size_t size) {
    while (size > 0) {
        pollfd out = {STDOUT_FILENO, POLLOUT, 0};
        const int ready = ::poll(&out, 1, 50);
        if (ready < 0 && errno != EINTR) return false;
        if (ready <= 0) {
            if (shared.writerGiveUp) return false;
            continue;
        }
        if (out.revents & (POLLERR | POLLNVAL)) return false;
        const size_t piece = std::min<size_t>(size, 4096);
        const ssize_t n = ::write(STDOUT_FILENO, bytes, piece);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The writer: whole frames from the ring to standard output, in the chosen
// format; it ends once told to and the ring is empty, or when the reader
// has gone.
void writerLoop(Shared* shared) {
    const uint32_t channels = shared->options.channels;
    std::vector<float> samples(4096 * channels);
    std::vector<unsigned char> bytes;
    for (;;) {
        const size_t count = ringPop(shared->ring, samples.data(), samples.size());
        if (count == 0) {
            if (shared->writerStop) return;
            // Half an IO buffer at 48 kHz: late enough to find a buffer's
            // worth, soon enough to add little delay.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        encode(samples.data(), count, shared->options.format, bytes);
        if (!writeOut(*shared, bytes.data(), bytes.size())) {
            if (!shared->writerGiveUp) shared->stdoutClosed = true;
            wakeMain(*shared);
            return;
        }
        const size_t frames = count / channels;
        const bool zeros = std::all_of(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(count),
                                       [](float v) { return v == 0.0f; });
        shared->zeroRun = zeros ? shared->zeroRun + frames : 0;
        shared->written += frames;
    }
}

// The tap, its aggregate and the IO proc of one build.
struct Build {
    AudioObjectID tap = kAudioObjectUnknown;
    AudioObjectID aggregate = kAudioObjectUnknown;
    AudioDeviceIOProcID proc = nullptr;
    AudioObjectID watched = kAudioObjectUnknown;  // the default output whose life and rate are watched
    bool running = false;
};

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
    return request;
}

bool isLeftOut(const TapRequest& request, AudioObjectID process) {
    const bool listed = std::find(request.processes.begin(), request.processes.end(), process) != request.processes.end();
    return listed != request.mixdown;
}

// Whether a process that the tap does not leave out is playing ('piro').
bool somethingPlays(const TapRequest& request) {
    const AudioObjectPropertyAddress list = globalAddress(kProcessObjectList);
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &list, 0, nullptr, &size) != noErr) return false;
    std::vector<AudioObjectID> processes(size / sizeof(AudioObjectID));
    if (!processes.empty() &&
        AudioObjectGetPropertyData(kAudioObjectSystemObject, &list, 0, nullptr, &size, processes.data()) != noErr) {
        return false;
    }
    processes.resize(size / sizeof(AudioObjectID));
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

const AudioObjectPropertySelector kWatchedSystem[] = {kAudioHardwarePropertyDefaultOutputDevice,
                                                      kProcessObjectList};
const AudioObjectPropertySelector kWatchedDevice[] = {kAudioDevicePropertyDeviceIsAlive,
                                                      kAudioDevicePropertyNominalSampleRate};

void unwatch(Build& build, Shared& shared) {
    if (build.watched == kAudioObjectUnknown) return;
    for (AudioObjectPropertySelector selector : kWatchedDevice) {
        const AudioObjectPropertyAddress address = globalAddress(selector);
        AudioObjectRemovePropertyListener(build.watched, &address, onChange, &shared);
    }
    build.watched = kAudioObjectUnknown;
}

// Stops and destroys what a build made, in the reverse order.
void tearDown(Build& build, Shared& shared) {
    unwatch(build, shared);
    if (build.running) AudioDeviceStop(build.aggregate, build.proc);
    build.running = false;
    if (build.proc != nullptr) AudioDeviceDestroyIOProcID(build.aggregate, build.proc);
    build.proc = nullptr;
    if (build.aggregate != kAudioObjectUnknown) AudioHardwareDestroyAggregateDevice(build.aggregate);
    build.aggregate = kAudioObjectUnknown;
    if (build.tap != kAudioObjectUnknown) destroyProcessTap(build.tap);
    build.tap = kAudioObjectUnknown;
}

std::string failed(const char* what, OSStatus status) {
    return std::string(what) + " failed (status " + std::to_string(status) + ")";
}

// Builds the tap, its aggregate at the asked rate (the HAL converts the tap
// to it) and the running IO proc; the reason when it cannot, with nothing
// left made.
std::optional<std::string> build(Build& made, Shared& shared) {
    OSStatus status = createProcessTap(tapRequest(shared.options), made.tap);
    if (status != noErr) {
        made.tap = kAudioObjectUnknown;
        return failed("tap", status);
    }
    std::optional<std::string> uid = getStringProperty(made.tap, kTapUID);
    if (!uid) {
        tearDown(made, shared);
        return failed("tap", kAudioHardwareUnspecifiedError);
    }
    CFRef<CFDictionaryRef> description =
        tapAggregateDescription("com.ovra.capture." + std::to_string(::getpid()) + "." + *uid, *uid);
    status = AudioHardwareCreateAggregateDevice(description.get(), &made.aggregate);
    if (status != noErr) {
        made.aggregate = kAudioObjectUnknown;
        tearDown(made, shared);
        return failed("aggregate", status);
    }
    const AudioObjectPropertyAddress rateAddress = globalAddress(kAudioDevicePropertyNominalSampleRate);
    Float64 rate = 0;
    UInt32 size = sizeof(rate);
    status = AudioObjectGetPropertyData(made.aggregate, &rateAddress, 0, nullptr, &size, &rate);
    if (status == noErr && rate != shared.options.rate) {
        const Float64 wanted = shared.options.rate;
        status = AudioObjectSetPropertyData(made.aggregate, &rateAddress, 0, nullptr, sizeof(wanted), &wanted);
    }
    if (status != noErr) {
        tearDown(made, shared);
        return failed("aggregate", status);
    }
    status = AudioDeviceCreateIOProcID(made.aggregate, onIO, &shared, &made.proc);
    if (status == noErr) status = AudioDeviceStart(made.aggregate, made.proc);
    if (status != noErr) {
        tearDown(made, shared);
        return failed("start", status);
    }
    made.running = true;
    made.watched = getDefaultOutputID();
    for (AudioObjectPropertySelector selector : kWatchedDevice) {
        const AudioObjectPropertyAddress address = globalAddress(selector);
        if (made.watched != kAudioObjectUnknown) AudioObjectAddPropertyListener(made.watched, &address, onChange, &shared);
    }
    return std::nullopt;
}

// Silence for the audio time that nothing could be read, so that the
// stream keeps the clock: only while no IO proc runs, so the ring has one
// producer still. The frames it wrote.
uint64_t fillGap(Shared& shared, uint64_t startNs, uint64_t gapped) {
    const double elapsed = static_cast<double>(audioClockNanos() - startNs) / 1e9;
    const auto expected = static_cast<uint64_t>(elapsed * shared.options.rate);
    const uint64_t have = shared.delivered + gapped;
    if (expected <= have) return 0;
    const uint64_t frames = expected - have;
    if (!ringPush(shared.ring, nullptr, frames, 0, shared.options.channels)) shared.dropped += frames;
    return frames;
}

int waitForWake(Shared& shared, bool watchInput, int timeoutMs) {
    pollfd fds[2] = {{shared.wake[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const int ready = ::poll(fds, watchInput ? 2 : 1, timeoutMs);
    if (ready <= 0) return 0;
    char scratch[256];
    if (fds[0].revents & POLLIN) (void)!::read(shared.wake[0], scratch, sizeof scratch);
    if (watchInput && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        const ssize_t n = ::read(STDIN_FILENO, scratch, sizeof scratch);  // what it says is discarded
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return 1;
    }
    return 0;
}

}  // namespace

Reply captureCommand(const std::vector<std::string>& args) {
    std::optional<Options> options = parseOptions(args);
    if (!options) return errorReply(kUsage);
    if (!processTapsAvailable()) return errorReply("capture needs macOS 14.2 or later");

    Shared shared;
    shared.options = *options;
    shared.ring.samples.assign(kRingFrames * options->channels, 0.0f);
    if (::pipe(shared.wake) != 0) return errorReply(failed("start", kAudioHardwareUnspecifiedError));
    ::fcntl(shared.wake[0], F_SETFL, O_NONBLOCK);
    ::fcntl(shared.wake[1], F_SETFL, O_NONBLOCK);
    signalWake = shared.wake[1];
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (int number : {SIGTERM, SIGINT, SIGHUP}) sigaction(number, &action, nullptr);

    Build made;
    if (std::optional<std::string> why = build(made, shared)) return errorReply(*why);
    for (AudioObjectPropertySelector selector : kWatchedSystem) {
        const AudioObjectPropertyAddress address = globalAddress(selector);
        AudioObjectAddPropertyListener(kAudioObjectSystemObject, &address, onChange, &shared);
    }
    const uint64_t startNs = audioClockNanos();
    const Format format = options->format;
    const char* formatName = format == Format::f32le ? "f32le" : "s16le";
    writeReply(successReply({{"sampleRate", jsonNumber(options->rate)},
                             {"channels", jsonNumber(options->channels)},
                             {"format", jsonText(formatName)}}));
    std::thread writer(writerLoop, &shared);

    // Standard input is watched only when it was a pipe or a socket at start.
    struct stat input {};
    const bool watchInput =
        ::fstat(STDIN_FILENO, &input) == 0 && (S_ISFIFO(input.st_mode) || S_ISSOCK(input.st_mode));
    std::string stopReason, error;
    bool startedSaid = false, silentSaid = false;
    uint64_t gapped = 0, gapSaid = 0, droppedSaid = 0, lastSummary = startNs;
    uint64_t outageSince = 0, nextTry = 0, retry = kFirstRetryNs;
    int outageReason = kNone;
    while (stopReason.empty() && error.empty()) {
        if (waitForWake(shared, watchInput, 100) != 0) stopReason = "stdin";
        if (stopSignal != 0) stopReason = "signal";
        if (shared.stdoutClosed) stopReason = "stdout";
        if (!stopReason.empty()) break;
        const uint64_t now = audioClockNanos();
        if (!startedSaid && shared.firstHostTime != 0) {
            startedSaid = true;
            writeEvent(jsonObject({{"event", jsonText("started")}, {"sampleRate", jsonNumber(options->rate)},
                                   {"channels", jsonNumber(options->channels)}, {"format", jsonText(formatName)},
                                   {"hostTime", jsonCount(shared.firstHostTime)}}));
        }
        if (shared.processesChanged.exchange(false) && made.running) {
            setTapProcesses(made.tap, tapRequest(shared.options));
        }
        // A change of the default output, its life or its rate: rebuilt once
        // it has been quiet for a while.
        if (outageSince == 0 && shared.change != kNone && now - shared.changedAt >= kQuietNs) {
            outageReason = shared.change.exchange(kNone);
            tearDown(made, shared);
            outageSince = now;
            nextTry = now;
            retry = kFirstRetryNs;
        }
        if (outageSince != 0) {
            gapped += fillGap(shared, startNs, gapped);
            if (now >= nextTry) {
                if (!build(made, shared)) {
                    writeEvent(jsonObject({{"event", jsonText("rebuilt")}, {"reason", jsonText(changeName(outageReason))}}));
                    outageSince = 0;
                } else if (now - outageSince >= kGiveUpNs) {
                    error = "no tap could be rebuilt for 30 s";
                } else {
                    nextTry = now + retry;
                    retry = std::min(retry * 2, kLongestRetryNs);
                }
            }
        }
        if (now - lastSummary >= kSummaryNs) {
            lastSummary = now;
            if (gapped > gapSaid) {
                writeEvent(jsonObject({{"event", jsonText("gap")}, {"frames", jsonCount(gapped - gapSaid)}}));
                gapSaid = gapped;
            }
            const uint64_t dropped = shared.dropped;
            if (dropped > droppedSaid) {
                writeEvent(jsonObject({{"event", jsonText("dropped")}, {"frames", jsonCount(dropped - droppedSaid)}}));
                droppedSaid = dropped;
            }
        }
        const uint64_t silentFrames = static_cast<uint64_t>(static_cast<double>(kSilentNs) / 1e9 * options->rate);
        if (shared.zeroRun == 0) silentSaid = false;
        if (!silentSaid && shared.zeroRun >= silentFrames && made.running) {
            silentSaid = true;
            if (somethingPlays(tapRequest(shared.options))) writeEvent(jsonObject({{"event", jsonText("silent")}}));
        }
    }

    for (AudioObjectPropertySelector selector : kWatchedSystem) {
        const AudioObjectPropertyAddress address = globalAddress(selector);
        AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &address, onChange, &shared);
    }
    tearDown(made, shared);
    shared.writerStop = true;
    // What the ring holds is written, for half a second at most.
    for (int waited = 0; waited < 50 && shared.ring.head != shared.ring.tail && !shared.stdoutClosed; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    shared.writerGiveUp = true;
    writer.join();
    signalWake = -1;
    // The last second's gap and dropped frames, so that their events add up.
    if (gapped > gapSaid) writeEvent(jsonObject({{"event", jsonText("gap")}, {"frames", jsonCount(gapped - gapSaid)}}));
    if (shared.dropped > droppedSaid) {
        writeEvent(jsonObject({{"event", jsonText("dropped")}, {"frames", jsonCount(shared.dropped - droppedSaid)}}));
    }
    if (!error.empty()) {
        writeEvent(jsonObject({{"event", jsonText("error")}, {"message", jsonText(error)}}));
        return {"", ReplyKind::streamFailed};
    }
    writeEvent(jsonObject({{"event", jsonText("stopped")}, {"reason", jsonText(stopReason)},
                           {"frames", jsonCount(shared.written)}}));
    return {"", ReplyKind::streamed};
}
