// capture: streams what the system plays, as one start line and then PCM on
// standard output, with events on standard error (one JSON object a line).
// This is the core: it chooses the backend, starts the pipeline (source →
// ring → writer → stream or WAV), and runs the main loop, which does what
// the supervisor's rules decide (supervisor.h).
#include <algorithm>
#include <chrono>
#include <thread>

#include "app/capture/backend.h"
#include "app/capture/capture.h"
#include "app/capture/wav.h"
#include "app/capture/options.h"
#include "app/capture/platform.h"
#include "app/capture/supervisor.h"
#include "app/commands.h"

namespace {

constexpr size_t kRingBytes = size_t{2} << 20;  // about five seconds at 48 kHz stereo

void writeEvent(const std::string& line) { writeStandardError(line + "\n"); }

// Warnings, naming their part when there is a mic.
void writeWarnings(const std::vector<std::string>& warnings, const char* part = nullptr) {
    for (const std::string& warning : warnings) {
        std::vector<std::pair<std::string_view, JsonValue>> members = {{"event", jsonText("warning")},
                                                                       {"message", jsonText(warning)}};
        if (part != nullptr) members.emplace_back("source", jsonText(part));
        writeEvent(jsonObject(members));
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

// One run: the backend's source and mic, and the supervisor's state.
struct Run {
    Run(Shared& s, const Backend& b) : shared(s), backend(b), source(b.source->open(s)) {}
    Shared& shared;
    const Backend& backend;
    std::shared_ptr<Source> source;
    std::shared_ptr<MicSource> mic;
    uint32_t generation = 1, micGeneration = 1;
    StallWatch stall;
    DeafWatch deaf;
    SilenceWatch silence;
    Outage outage;
    MicWatch micWatch;
};

Progress progressOf(const Part& part) { return {part.calls, part.lastHeardNs, part.lastBufferNs}; }

Zeros zerosNow(Shared& shared) {
    std::lock_guard<std::mutex> lock(shared.mutex);
    return {shared.zeros, shared.zerosSinceNs, shared.zerosFrame, shared.zerosNs};
}

// The system's part: its news, its stall, a tap gone deaf, silence.
void watchSystem(Run& run, uint64_t now) {
    Shared& shared = run.shared;
    const SourceNews news = run.backend.source->service(*run.source);
    writeWarnings(news.warnings);
    sign(run.outage, news.rebuild, now);
    if (news.outputChanged) outputChanged(run.deaf, now);
    // Before the first frame of the run a permission prompt may hold it, for
    // a minute: no stall counts then.
    if (isStalled(run.stall, progressOf(shared.system), now, WallClock::now()) && shared.started) {
        sign(run.outage, Rebuild::stalled, now);
    }
    const Zeros zeros = zerosNow(shared);
    auto hears = [&] { return run.backend.source->hearsSomething(*run.source); };
    if (!run.outage.down && wentDeaf(run.deaf, zeros, now, hears)) sign(run.outage, Rebuild::defaultOutput, now);
    if (saySilent(run.silence, zeros, run.outage.down, hears)) {
        writeEvent(jsonObject({{"event", jsonText("silent")}, {"frame", jsonCount(zeros.frame)}, {"seconds", jsonNumber(3)}}));
        if (zeros.frame == 0 && *run.backend.silentFromStart != '\0') writeWarnings({run.backend.silentFromStart});
    }
}

// One outage, one rebuild; the error that ends the run when none has
// worked for 30 s.
std::optional<std::string> rebuildSystem(Run& run, uint64_t now) {
    const OutageStep step = outageStep(run.outage, now);
    if (step == OutageStep::none) return std::nullopt;
    if (step == OutageStep::tearDownAndBuild) run.backend.source->tearDown(*run.source);
    Shared& shared = run.shared;
    ++run.generation;
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        shared.rebuilds[run.generation] = run.outage.reason;
    }
    SourceNews built;
    const bool fine = !run.backend.source->build(*run.source, run.generation, built);
    if (fine) writeWarnings(built.warnings);
    switch (afterBuild(run.outage, fine, now)) {
        case Built::fine:
            watchBuilt(run.stall, run.backend.clockNanos(), shared.system.calls, WallClock::now());
            run.deaf = DeafWatch{};
            return std::nullopt;
        case Built::giveUp:
            return std::string(run.backend.lostForGood);
        default:
            return std::nullopt;
    }
}

// The mic's part: rebuilt apart from the system's.
void watchMic(Run& run, uint64_t now) {
    Shared& shared = run.shared;
    const MicOps& ops = *run.backend.mic;
    const MicNews news = ops.service(*run.mic);
    writeWarnings(news.warnings, "mic");
    const MicStep step = micStep(run.micWatch, news.rebuild, progressOf(shared.mic), now, WallClock::now());
    if (step == MicStep::none) return;
    if (step == MicStep::tearDownAndBuild) ops.tearDown(*run.mic);
    ++run.micGeneration;
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        shared.micRebuilds[run.micGeneration] = run.micWatch.reason;
    }
    const std::optional<std::string> why = ops.build(*run.mic, run.micGeneration);
    shared.micAbsent = why.has_value();
    if (afterMicBuild(run.micWatch, !why, now, shared.mic.calls, WallClock::now())) {
        writeWarnings({*why == "no default input"
                           ? "no default input: the mic part is silence until one comes back"
                           : "the mic could not be rebuilt (" + *why + "): its part is silence until it can be"},
                      "mic");
    }
}

// The start line; with the mic, it names each channel.
void writeStartLine(const Options& options) {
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
}

// The first builds, the mic's first; the reply's error, with nothing left
// made, when either fails.
std::optional<std::string> buildFirst(Run& run) {
    std::optional<std::string> why = run.mic ? run.backend.mic->build(*run.mic, run.micGeneration) : std::nullopt;
    SourceNews first;
    if (!why) why = run.backend.source->build(*run.source, run.generation, first);
    if (!why) {
        writeStartLine(run.shared.options);
        writeWarnings(first.warnings);
        return std::nullopt;
    }
    if (run.mic) {
        run.backend.mic->tearDown(*run.mic);
        run.backend.mic->close(*run.mic);
    }
    run.backend.source->close(*run.source);
    return why;
}

// What ends the run now, if anything.
std::optional<Stop> stopNow(Shared& shared, bool stdinEnded) {
    StopSigns signs;
    signs.stdinEnded = stdinEnded;
    signs.signalled = stopRequested();
    signs.durationReached = shared.durationReached;
    signs.wavFull = shared.wavFull;
    signs.stdoutClosed = shared.stdoutClosed;
    if (shared.writeError != 0) signs.writeFailure = writeFailure(shared);
    return stopRule(signs);
}

// The main loop: a turn each wake, and at least every 100 ms while a
// rebuild is due or a switch is watched; else as the backend allows.
Stop superviseUntilStopped(Run& run) {
    Shared& shared = run.shared;
    const bool watchInput = inputIsWatched();
    watchBuilt(run.stall, run.backend.clockNanos(), 0, WallClock::now());
    watchBuilt(run.micWatch.stall, run.stall.builtAt, 0, WallClock::now());
    for (;;) {
        const bool pending = run.outage.reason != Rebuild::none || run.outage.down || run.deaf.outputChangedAt != 0;
        const bool stdinEnded = waitForWake(shared, watchInput, pending ? 100 : static_cast<int>(run.backend.idleTurnMs));
        writeQueuedEvents(shared);
        if (std::optional<Stop> stop = stopNow(shared, stdinEnded)) return *stop;
        const uint64_t now = run.backend.clockNanos();
        watchSystem(run, now);
        if (run.mic) watchMic(run, now);
        if (std::optional<std::string> error = rebuildSystem(run, now)) return Stop{"", *error};
    }
}

// The system's part ends first; the mic's once it has reached the same
// moment (for a fraction of a second at most), so that the stream's last
// frames have both parts. Then what the ring holds is written, for half a
// second at most.
void endRun(Run& run, std::thread& writer) {
    Shared& shared = run.shared;
    shared.ending = true;
    run.backend.source->tearDown(*run.source);
    if (run.mic) {
        const uint64_t systemEnd = shared.system.lastHeardNs + shared.system.lastBufferNs;
        for (int waited = 0; waited < 30 && !shared.micAbsent && shared.mic.lastHeardNs + shared.mic.lastBufferNs < systemEnd;
             ++waited) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        run.backend.mic->tearDown(*run.mic);
        run.backend.mic->close(*run.mic);
    }
    run.backend.source->close(*run.source);
    shared.writerStop = true;
    signalWakeup(shared.writerWake);
    for (int waited = 0; waited < 50 && !shared.writerDone; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    shared.writerGiveUp = true;
    signalWakeup(shared.writerWake);
    stopWaitingOnStdout(writer, shared.writerDone);
    writer.join();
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
        case Rebuild::formatChanged:
            return "format-changed";
        default:
            return "device-gone";
    }
}

Reply captureCommand(const std::vector<std::string>& args) {
    const Parsed parsed = parseOptions(args);
    if (!parsed.detail.empty()) return errorReply(kCaptureUsage, parsed.detail);
    const Options& options = parsed.options;
    if (std::optional<std::string> refused = optionsRefused(options)) return errorReply(kCaptureUsage, *refused);
    if (options.output.empty() && stdoutIsTerminal()) {
        return errorReply("standard output is a terminal: pipe it, or use --output FILE");
    }
    const Chosen chosen = chooseBackend();
    if (chosen.backend == nullptr) return errorReply(chosen.unavailable);

    Shared shared;
    shared.options = options;
    shared.backendName = chosen.backend->name;
    shared.writerWakeNs = uint64_t{chosen.backend->writerWakeMs} * 1000000;
    WavFile wav;
    if (!options.output.empty()) {
        if (std::optional<std::string> why = openWav(wav, options)) return errorReply(*why);
        shared.wav = &wav;
    }
    // Writes that may wait on a disk stay on the writer thread.
    shared.writesOnDelivery = chosen.backend->writesOnDelivery && shared.wav == nullptr && stdoutIsPolled();
    shared.system.ring.bytes.assign(kRingBytes, 0);
    if (options.mic) shared.mic.ring.bytes.assign(kRingBytes, 0);
    // The handlers and the system's listeners come before the first build,
    // so that a signal ends even a run that a permission prompt holds.
    const MainWake wake(shared);
    if (!wake.made) {
        closeWav(wav, false);
        return errorReply("start failed (status 2003329396)");
    }
    Run run(shared, *chosen.backend);
    if (options.mic) run.mic = run.backend.mic->open(shared, *run.source);
    if (std::optional<std::string> why = buildFirst(run)) {
        closeWav(wav, false);
        return errorReply(*why);
    }
    std::thread writer(writerLoop, &shared);
    Stop stop = superviseUntilStopped(run);
    endRun(run, writer);
    // A write that failed while the ring drained fails the run too; so does
    // a file that could not be put in place.
    if (stop.error.empty() && shared.writeError != 0) stop.error = writeFailure(shared);
    if (std::optional<std::string> why = closeWav(wav, true)) stop.error = stop.error.empty() ? *why : stop.error + "; " + *why;
    writeQueuedEvents(shared);
    if (!stop.error.empty()) {
        writeEvent(jsonObject({{"event", jsonText("error")}, {"message", jsonText(stop.error)}}));
        return {"", ReplyKind::streamFailed};
    }
    writeEvent(jsonObject({{"event", jsonText("stopped")}, {"reason", jsonText(stop.reason)},
                           {"frames", jsonCount(shared.bytesOut / frameBytes(options))}}));
    return {"", ReplyKind::streamed};
}
