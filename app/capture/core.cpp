// capture: streams what the system plays, as one start line and then PCM on
// standard output, with events on standard error (one JSON object a line).
// This is the platform-neutral core: the options, the stop rules and the
// rebuild policy; the source (capture.h) records, the writer converts.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "app/capture/capture.h"
#include "app/commands.h"

namespace {

constexpr std::string_view kUsage =
    "usage: loopwire capture [--rate HZ] [--channels 1|2] [--format f32le|s16le] [--mic] [--output FILE] "
    "[--duration SECONDS] [--levels] [--exclude-pid PID]... "
    "[--exclude-tree PID]... [--include-pid PID]...";

constexpr uint64_t kMs = 1000000;             // nanoseconds
constexpr uint64_t kSettleNs = 100 * kMs;     // signs that come together make one rebuild
constexpr uint64_t kFirstRetryNs = 100 * kMs;
constexpr uint64_t kLongestRetryNs = 5000 * kMs;
constexpr uint64_t kGiveUpNs = 30000 * kMs;
constexpr uint64_t kSilentNs = 3000 * kMs;
constexpr uint64_t kStallNs = 1000 * kMs;     // or ten buffers, whichever is longer
constexpr uint64_t kFirstBufferNs = 3000 * kMs;  // a new build's first buffer: a server may hand over a long block first
constexpr std::chrono::milliseconds kStallWallMin{200};
constexpr uint64_t kQuietAfterSwitchNs = 2000 * kMs;  // zeros after a switch of output that mean the tap went deaf
constexpr uint64_t kQuietStartsWithinNs = 1000 * kMs;
constexpr size_t kRingBytes = size_t{2} << 20;  // about five seconds at 48 kHz stereo

std::optional<uint32_t> parseNumber(const std::string& text, uint32_t low, uint32_t high) {
    std::optional<uint32_t> value = parseDeviceID(text);
    if (!value || *value < low || *value > high) return std::nullopt;
    return *value;
}

const char* const kOptions[] = {"--rate",   "--channels",    "--format",       "--mic",        "--output",
                                "--duration", "--levels",   "--exclude-pid", "--exclude-tree", "--include-pid"};

// Seconds as a decimal with at most three decimals, above 0 and at most a
// day: in milliseconds.
std::optional<uint64_t> parseSeconds(const std::string& text) {
    const size_t point = text.find('.');
    const std::string whole = text.substr(0, point);
    const std::string part = point == std::string::npos ? "" : text.substr(point + 1);
    auto digits = [](const std::string& t) { return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }); };
    if (whole.empty() || whole.size() > 5 || !digits(whole) || !digits(part) || part.size() > 3 ||
        (point != std::string::npos && part.empty())) {
        return std::nullopt;
    }
    const uint64_t millis = std::stoull(whole) * 1000 + (part.empty() ? 0 : std::stoull((part + "00").substr(0, 3)));
    if (millis == 0 || millis > 86400 * 1000) return std::nullopt;
    return millis;
}

// The options, or what is wrong with them: the argument and why.
struct Parsed {
    Options options;
    std::string detail;  // empty: the options are good
};

Parsed parseOptions(const std::vector<std::string>& args) {
    Parsed parsed;
    Options& options = parsed.options;
    bool rate = false, channels = false, format = false, output = false, duration = false;
    auto wrong = [&](std::string detail) {
        parsed.detail = std::move(detail);
        return parsed;
    };
    for (size_t i = 2; i < args.size(); i += 2) {
        if (args[i] == "--levels" || args[i] == "--mic") {  // the options without a value
            bool& given = args[i] == "--levels" ? options.levels : options.mic;
            if (given) return wrong(args[i] + ": given twice");
            given = true;
            --i;
            continue;
        }
        const std::string& name = args[i];
        const bool known = std::find(std::begin(kOptions), std::end(kOptions), name) != std::end(kOptions);
        if (!known) {
            const size_t equals = name.find('=');
            if (equals != std::string::npos &&
                std::find(std::begin(kOptions), std::end(kOptions), name.substr(0, equals)) != std::end(kOptions)) {
                return wrong(name + ": write the value after a space");
            }
            return wrong(name + ": no such option");
        }
        if (i + 1 >= args.size()) return wrong(name + ": needs a value");
        const std::string& value = args[i + 1];
        const std::string given = name + " " + value + ": ";
        if (name == "--rate") {
            if (rate) return wrong(name + ": given twice");
            std::optional<uint32_t> hz = parseNumber(value, 8000, 192000);
            if (!hz) return wrong(given + "a whole number from 8000 to 192000");
            options.rate = *hz;
            rate = true;
        } else if (name == "--channels") {
            if (channels) return wrong(name + ": given twice");
            if (value != "1" && value != "2") return wrong(given + "1 or 2");
            options.channels = value == "1" ? 1 : 2;
            channels = true;
        } else if (name == "--format") {
            if (format) return wrong(name + ": given twice");
            if (value != "f32le" && value != "s16le") return wrong(given + "f32le or s16le");
            options.format = value == "f32le" ? Format::f32le : Format::s16le;
            format = true;
        } else if (name == "--output") {
            if (output) return wrong(name + ": given twice");
            if (value.empty()) return wrong(name + ": needs a file's path");
            options.output = value;
            output = true;
        } else if (name == "--duration") {
            if (duration) return wrong(name + ": given twice");
            std::optional<uint64_t> millis = parseSeconds(value);
            if (!millis) return wrong(given + "seconds above 0 and at most 86400, with at most three decimals");
            options.durationMillis = *millis;
            duration = true;
        } else {
            std::optional<uint32_t> pid = parseNumber(value, 1, 0x7FFFFFFF);
            if (!pid) return wrong(given + "a pid, a whole number from 1 to 2147483647");
            auto& list = name == "--exclude-pid" ? options.excludePids
                         : name == "--exclude-tree" ? options.excludeTrees
                                                    : options.includePids;
            list.push_back(static_cast<pid_t>(*pid));
        }
    }
    if (!options.includePids.empty() && (!options.excludePids.empty() || !options.excludeTrees.empty())) {
        return wrong("--include-pid: not with --exclude-pid or --exclude-tree");
    }
    return parsed;
}

std::atomic<int> stopSignal{0};
int signalWake = -1;

void onSignal(int number) {
    stopSignal = number;
    const char byte = 1;
    if (signalWake >= 0) (void)!::write(signalWake, &byte, 1);
}

bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void writeEvent(const std::string& line) { writeAll(STDERR_FILENO, line + "\n"); }

void writeWarnings(const SourceNews& news) {
    for (const std::string& warning : news.warnings) {
        writeEvent(jsonObject({{"event", jsonText("warning")}, {"message", jsonText(warning)}}));
    }
}

void writeQueuedEvents(Shared& shared) {
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        lines.swap(shared.events);
    }
    for (const std::string& line : lines) writeEvent(line);
}

// 1: standard input has ended.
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

// A rebuild's life, owned by the main thread: the sign and when it came,
// then the outage and its retries.
struct Outage {
    Rebuild reason = Rebuild::none;
    uint64_t signedAt = 0;   // when the first sign came
    bool down = false;       // torn down, being built again
    uint64_t since = 0, nextTry = 0, retry = kFirstRetryNs;
};

void sign(Outage& outage, Rebuild reason, uint64_t now) {
    if (reason == Rebuild::none) return;
    if (outage.reason == Rebuild::none) outage.signedAt = now;
    outage.reason = std::max(outage.reason, reason);
}

// The mic's part, owned by the main thread: rebuilt apart from the system's,
// by the same rules; an input that is gone leaves silence, said once, until
// one comes back.
struct MicState {
    bool down = false;
    Rebuild reason = Rebuild::none;
    uint64_t nextTry = 0, builtAt = 0, callsAtBuild = 0, lastCalls = 0;
    std::chrono::steady_clock::time_point progressAt = std::chrono::steady_clock::now();
    bool absenceSaid = false;
};

constexpr uint64_t kMicRetryNs = 1000 * kMs;

void watchMic(Shared& shared, MicSource& mic, MicState& state, uint32_t& generation, uint64_t now) {
    const MicNews news = serviceMic(mic);
    for (const std::string& warning : news.warnings) {
        writeEvent(jsonObject({{"event", jsonText("warning")}, {"message", jsonText(warning)}, {"source", jsonText("mic")}}));
    }
    const auto wall = std::chrono::steady_clock::now();
    const uint64_t calls = shared.mic.calls;
    if (calls != state.lastCalls) {
        state.lastCalls = calls;
        state.progressAt = wall;
    }
    if (!state.down) {
        Rebuild reason = news.rebuild;
        const uint64_t stallAfter = std::max(calls == state.callsAtBuild ? kFirstBufferNs : kStallNs, 10 * shared.mic.lastBufferNs.load());
        if (wall - state.progressAt >= kStallWallMin && now > std::max(shared.mic.lastHeardNs.load(), state.builtAt) + stallAfter) {
            reason = std::max(reason, Rebuild::stalled);
        }
        if (reason == Rebuild::none) return;
        tearDownMic(mic);
        state.down = true;
        state.reason = reason;
        state.nextTry = now;
    } else if (news.rebuild == Rebuild::defaultInput) {
        state.nextTry = now;  // an input again, or another: try it now
    }
    if (now < state.nextTry) return;
    ++generation;
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        shared.micRebuilds[generation] = state.reason;
    }
    if (std::optional<std::string> why = buildMic(mic, generation)) {
        shared.micAbsent = true;
        if (!state.absenceSaid) {
            state.absenceSaid = true;
            const std::string message = *why == "no default input"
                                            ? "no default input: the mic part is silence until one comes back"
                                            : "the mic could not be rebuilt (" + *why + "): its part is silence until it can be";
            writeEvent(jsonObject({{"event", jsonText("warning")}, {"message", jsonText(message)}, {"source", jsonText("mic")}}));
        }
        state.nextTry = now + kMicRetryNs;
        return;
    }
    shared.micAbsent = false;
    state.down = false;
    state.absenceSaid = false;
    state.builtAt = now;
    state.callsAtBuild = shared.mic.calls;
    state.progressAt = wall;
}

}  // namespace

const char* rebuildName(Rebuild reason) {
    switch (reason) {
        case Rebuild::defaultOutput:
            return "default-output";
        case Rebuild::defaultInput:
            return "default-input";
        case Rebuild::stalled:
            return "stalled";
        case Rebuild::serviceRestarted:
            return "service-restarted";
        default:
            return "device-gone";
    }
}

Reply captureCommand(const std::vector<std::string>& args) {
    const Parsed parsed = parseOptions(args);
    if (!parsed.detail.empty()) return errorReply(kUsage, parsed.detail);
    const Options& options = parsed.options;
    if (options.output.empty() && ::isatty(STDOUT_FILENO)) {
        return errorReply("standard output is a terminal: pipe it, or use --output FILE");
    }
    if (std::optional<std::string> why = sourceUnavailable()) return errorReply(*why);

    Shared shared;
    shared.options = options;
    WavFile wav;
    if (!options.output.empty()) {
        if (std::optional<std::string> why = openWav(wav, options)) return errorReply(*why);
        shared.wav = &wav;
    }
    shared.system.ring.bytes.assign(kRingBytes, 0);
    if (options.mic) shared.mic.ring.bytes.assign(kRingBytes, 0);
    if (::pipe(shared.wake) != 0) {
        closeWav(wav, false);
        return errorReply("start failed (status 2003329396)");
    }
    for (int fd : shared.wake) {
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    // The handlers and the system's listeners come before the first build,
    // so that a signal ends even a run that a permission prompt holds.
    signalWake = shared.wake[1];
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (int number : {SIGTERM, SIGINT, SIGHUP}) sigaction(number, &action, nullptr);
    std::shared_ptr<Source> source = openSource(shared);
    std::shared_ptr<MicSource> mic = options.mic ? openMic(shared, *source) : nullptr;

    uint32_t generation = 1, micGeneration = 1;
    SourceNews first;
    std::optional<std::string> why = mic ? buildMic(*mic, micGeneration) : std::nullopt;
    if (!why) why = buildSource(*source, generation, first);
    if (why) {
        if (mic) {
            tearDownMic(*mic);
            closeMic(*mic);
        }
        closeSource(*source);
        signalWake = -1;
        closeWav(wav, false);
        return errorReply(*why);
    }
    // With the mic, the start line names each channel.
    std::vector<std::pair<std::string_view, JsonValue>> format = {
        {"sampleRate", jsonNumber(options.rate)},
        {"channels", jsonNumber(outputChannels(options))},
        {"format", jsonText(options.format == Format::f32le ? "f32le" : "s16le")}};
    if (options.mic) {
        std::vector<std::string> layout(options.channels, "system");
        layout.push_back("mic");
        format.emplace_back("layout", jsonTextList(layout));
    }
    writeReply({jsonObject(format), ReplyKind::success});
    writeWarnings(first);
    std::thread writer(writerLoop, &shared);

    // Standard input is watched only when it was a pipe or a socket at start.
    struct stat input {};
    const bool watchInput =
        ::fstat(STDIN_FILENO, &input) == 0 && (S_ISFIFO(input.st_mode) || S_ISSOCK(input.st_mode));
    std::string stopReason, error;
    Outage outage;
    uint64_t builtAt = sourceClockNanos(), lastCalls = 0, callsAtBuild = 0;
    auto progressAt = std::chrono::steady_clock::now();
    uint64_t outputChangedAt = 0;  // a switch of output, while it may still leave the tap deaf
    bool silentSaid = false;
    MicState micState;
    micState.builtAt = builtAt;
    while (stopReason.empty() && error.empty()) {
        if (waitForWake(shared, watchInput, 100) != 0) stopReason = "stdin";
        writeQueuedEvents(shared);
        if (stopSignal != 0) stopReason = "signal";
        if (shared.durationReached) stopReason = "duration";
        if (shared.wavFull) error = "the WAV file is full";
        else if (shared.writeError != 0) error = writeFailure(shared);
        else if (shared.stdoutClosed) stopReason = "stdout";
        if (!error.empty() || !stopReason.empty()) break;
        const uint64_t now = sourceClockNanos();

        SourceNews news = serviceSource(*source);
        writeWarnings(news);
        if (!outage.down) sign(outage, news.rebuild, now);
        if (news.outputChanged) outputChangedAt = now;

        // Frames keep coming, or the IO is stuck: a second of the audio
        // clock, or ten buffers, without one, and a fifth of a second of the
        // wall clock too (where the audio clock runs faster, the simulated
        // audio system's, a thread that a busy machine only delayed has
        // delivered meanwhile). Before the first frame of the run a
        // permission prompt may hold it, for a minute: no stall counts then.
        // A new build has three seconds for its first buffer: a server may
        // hand over one long block first (PulseAudio's null sink, at idle,
        // two seconds).
        const uint64_t heard = shared.system.lastHeardNs, calls = shared.system.calls;
        const auto wall = std::chrono::steady_clock::now();
        if (calls != lastCalls) {
            lastCalls = calls;
            progressAt = wall;
        }
        const uint64_t stallAfter = std::max(calls == callsAtBuild ? kFirstBufferNs : kStallNs, 10 * shared.system.lastBufferNs.load());
        if (!outage.down && shared.started && wall - progressAt >= kStallWallMin &&
            now > std::max(heard, builtAt) + stallAfter) {
            sign(outage, Rebuild::stalled, now);
        }

        // Zeros and what they mean: a tap gone deaf after a switch of
        // output, or silence worth telling.
        bool zeros = false;
        uint64_t zerosSince = 0, zerosFrame = 0, zerosNs = 0;
        {
            std::lock_guard<std::mutex> lock(shared.mutex);
            zeros = shared.zeros;
            zerosSince = shared.zerosSinceNs;
            zerosFrame = shared.zerosFrame;
            zerosNs = shared.zerosNs;
        }
        if (outputChangedAt != 0 && !outage.down) {
            const bool deaf = zeros && zerosSince + kQuietStartsWithinNs >= outputChangedAt &&
                              zerosSince <= outputChangedAt + kQuietStartsWithinNs && zerosNs >= kQuietAfterSwitchNs;
            if (deaf && sourceHearsSomething(*source)) {
                sign(outage, Rebuild::defaultOutput, now);
                outputChangedAt = 0;
            } else if (now - outputChangedAt > kQuietStartsWithinNs + kQuietAfterSwitchNs + kSettleNs) {
                outputChangedAt = 0;
            }
        }
        if (!zeros) silentSaid = false;
        if (zeros && !silentSaid && zerosNs >= kSilentNs && !outage.down) {
            silentSaid = true;
            if (sourceHearsSomething(*source)) {
                writeEvent(jsonObject({{"event", jsonText("silent")}, {"frame", jsonCount(zerosFrame)}, {"seconds", jsonNumber(3)}}));
            }
        }

        if (mic) watchMic(shared, *mic, micState, micGeneration, now);

        // One outage, one rebuild, once its signs have settled.
        if (!outage.down && outage.reason != Rebuild::none && now - outage.signedAt >= kSettleNs) {
            tearDownSource(*source);
            outage.down = true;
            outage.since = now;
            outage.nextTry = now;
            outage.retry = kFirstRetryNs;
        }
        if (outage.down && now >= outage.nextTry) {
            ++generation;
            {
                std::lock_guard<std::mutex> lock(shared.mutex);
                shared.rebuilds[generation] = outage.reason;
            }
            SourceNews built;
            if (!buildSource(*source, generation, built)) {
                writeWarnings(built);
                outage = Outage{};
                builtAt = sourceClockNanos();
                callsAtBuild = shared.system.calls;
                outputChangedAt = 0;
            } else if (now - outage.since >= kGiveUpNs) {
                error = sourceLostForGood();
            } else {
                outage.nextTry = now + outage.retry;
                outage.retry = std::min(outage.retry * 2, kLongestRetryNs);
            }
        }
    }

    // The system's part ends first; the mic's once it has reached the same
    // moment (for a fraction of a second at most), so that the stream's
    // last frames have both parts.
    tearDownSource(*source);
    if (mic) {
        const uint64_t systemEnd = shared.system.lastHeardNs + shared.system.lastBufferNs;
        for (int waited = 0; waited < 30 && !shared.micAbsent &&
                             shared.mic.lastHeardNs + shared.mic.lastBufferNs < systemEnd;
             ++waited) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        tearDownMic(*mic);
        closeMic(*mic);
    }
    closeSource(*source);
    shared.writerStop = true;
    signalWakeup(shared.writerWake);
    // What the ring holds is written, for half a second at most.
    for (int waited = 0; waited < 50 && !shared.writerDone; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    shared.writerGiveUp = true;
    signalWakeup(shared.writerWake);
    writer.join();
    signalWake = -1;
    // A write that failed while the ring drained fails the run too; so does
    // a file that could not be put in place.
    if (error.empty() && shared.writeError != 0) error = writeFailure(shared);
    if (std::optional<std::string> why = closeWav(wav, true)) error = error.empty() ? *why : error + "; " + *why;
    writeQueuedEvents(shared);
    if (!error.empty()) {
        writeEvent(jsonObject({{"event", jsonText("error")}, {"message", jsonText(error)}}));
        return {"", ReplyKind::streamFailed};
    }
    const size_t frameBytes = ::frameBytes(options);
    writeEvent(jsonObject({{"event", jsonText("stopped")}, {"reason", jsonText(stopReason)},
                           {"frames", jsonCount(shared.bytesOut / frameBytes)}}));
    return {"", ReplyKind::streamed};
}
