// capture's system part on PulseAudio, and on PipeWire through
// pipewire-pulse (the mic is pulse_mic.cpp; the connection they share,
// pulse_connection.cpp). With no pid option it records the default sink's
// monitor in the sink's channels at the output's rate. With pids named it records
// one monitor stream for each sink input of the default sink that the
// options let in, and mixes them onto the timeline of the whole monitor,
// which it records too: each input's audio goes where it was in the air,
// and the whole monitor's holes are the mix's. The default sink is
// followed: a change of it is a rebuild on the new sink's monitor.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>

#include "app/capture/backend.h"
#include "app/capture/pids.h"
#include "app/capture/mixer.h"
#include "app/capture/pulse_connection.h"
#include "app/capture/pulse_stream.h"
#include "app/capture/zero_tail.h"

namespace {

// The server's notices say when the default sink, a sink or a sink input
// changes; the server is also asked this often, in case one never came.
// Each asking wakes libpulse's thread twice a question.
constexpr std::chrono::seconds kGuardEvery{5};
// How long a stretch of the whole monitor waits for the inputs' audio of
// it before it is mixed: they come from the same render of the sink.
constexpr uint64_t kMixHoldNs = 80000000;
// An input's fragment placed within this of where its last one ended
// follows on from it.
constexpr uint64_t kFollowOnMs = 4;
// A sink that has rendered this far ahead of what it plays (an idle null
// sink renders 2 s at a time) would hold a new stream's first audio as long.
constexpr pa_usec_t kRenderedAheadUs = 200000;
// At most this much of exact zeros at the end of what was handed on is held
// back (zero_tail.h).
constexpr uint32_t kZeroTailMs = 200;

// A sink input as last listed.
struct Input {
    uint32_t sink = PA_INVALID_INDEX;
    pid_t pid = 0;  // 0: it names none
    bool corked = false;
};

// One input's stream and where its audio goes on the timeline.
struct Follower {
    std::unique_ptr<Recording> recording;
    bool any = false;
    bool sinceBuild = false;   // it played when the build began: the mix before its first frame lacks it
    uint64_t next = 0;         // the timeline position its next frame follows on to
    uint64_t nextSample = 0;   // and its stream's count of it
};

// A stretch of the whole monitor, not yet mixed.
struct Stretch {
    uint64_t from = 0;  // its first frame on the timeline
    size_t frames = 0;
    uint64_t airNs = 0;
    uint64_t cameNs = 0;
};

}  // namespace

struct PulseSource : Source {
    PulseConnection connection;
    uint32_t generation = 0;
    bool built = false;
    // The sink being recorded.
    std::string sinkName, monitorName;
    uint32_t sinkIndex = PA_INVALID_INDEX;
    pa_sample_spec sampleFormat{};
    pa_channel_map map{};
    bool perInput = false;
    bool switched = false;       // the default sink is another: what this one plays is no longer the system's
    bool sinkSuspended = false;  // as last asked
    // The exact zeros at the end of what was handed on, held back; dropped
    // where this source asked for the rebuild.
    ZeroTail zeroTail;
    bool rebuildAsked = false;
    std::unique_ptr<Recording> whole;
    std::map<uint32_t, Follower> followers;  // by sink input
    std::map<uint32_t, Input> inputs;        // every sink input, by index
    // With pids named: the inputs' audio summed on the whole monitor's
    // timeline, stretches of it waiting, and the stretches an input lost.
    Mixer mixer;
    std::deque<Stretch> waiting;
    std::vector<std::pair<uint64_t, uint64_t>> holes;
    std::vector<float> mixed;
    bool volumeSaid = false;
    std::chrono::steady_clock::time_point guardedAt;
};

PulseConnection& pulseConnectionOf(Source& source) { return static_cast<PulseSource&>(source).connection; }

namespace {

Shared& sharedOf(PulseSource& source) { return *source.connection.shared; }

struct InputsAnswer {
    PulseConnection* connection = nullptr;
    std::map<uint32_t, Input> inputs;
};

void onInputInfo(pa_context*, const pa_sink_input_info* info, int eol, void* data) {
    auto* answer = static_cast<InputsAnswer*>(data);
    if (eol == 0 && info != nullptr) {
        Input input;
        input.sink = info->sink;
        input.corked = info->corked != 0;
        const char* pid = info->proplist != nullptr ? LOOPWIRE_PULSE(pa_proplist_gets)(info->proplist, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
        if (pid != nullptr) input.pid = static_cast<pid_t>(std::strtol(pid, nullptr, 10));
        answer->inputs[info->index] = input;
    }
    LOOPWIRE_PULSE(pa_threaded_mainloop_signal)(answer->connection->loop, 0);
}

bool readInputs(PulseSource& source) {
    InputsAnswer answer;
    answer.connection = &source.connection;
    pa_operation* asked = LOOPWIRE_PULSE(pa_context_get_sink_input_info_list)(source.connection.context, onInputInfo, &answer);
    if (!finish(source.connection, asked)) return false;
    source.inputs = std::move(answer.inputs);
    return true;
}

uint64_t framesIn(const PulseSource& source, uint64_t ns) { return ns * source.sampleFormat.rate / 1000000000ull; }

// Hands on the mix of the timeline from its position `from` to `upTo`,
// leaving out what an input lost: that is a hole in the stream.
void handOnMix(PulseSource& source, uint64_t from, uint64_t upTo, uint64_t airNs) {
    uint64_t at = from;
    while (at < upTo) {
        uint64_t end = upTo;
        bool lost = false;
        for (const auto& [holeFrom, holeTo] : source.holes) {
            if (holeFrom <= at && at < holeTo) {
                lost = true;
                end = std::min(end, holeTo);
            } else if (holeFrom > at) {
                end = std::min(end, holeFrom);
            }
        }
        const size_t frames = mixOut(source.mixer, end, source.mixed);
        if (!lost && frames > 0) handOnHoldingZeros(source.zeroTail, source.mixed.data(), frames, airNs + (at - from) * 1000000000ull / source.sampleFormat.rate, at);
        at = end;
    }
    source.holes.erase(std::remove_if(source.holes.begin(), source.holes.end(),
                                      [&](const auto& hole) { return hole.second <= upTo; }),
                       source.holes.end());
}

// Mixes every stretch that has waited long enough, or all of them.
void mixWaiting(PulseSource& source, bool all) {
    const uint64_t now = monotonicNs();
    while (!source.waiting.empty() && (all || source.waiting.front().cameNs + kMixHoldNs <= now)) {
        const Stretch stretch = source.waiting.front();
        source.waiting.pop_front();
        // The timeline's own holes: nothing of them is handed on.
        Mixer& mixer = source.mixer;
        if (stretch.from >= mixer.released + mixer.capacity) resetMixer(mixer, mixer.channels, mixer.capacity, stretch.from);
        if (stretch.from > mixer.released) mixOut(mixer, stretch.from, source.mixed);
        handOnMix(source, std::max(stretch.from, source.mixer.released), stretch.from + stretch.frames, stretch.airNs);
    }
}

// The whole monitor's audio: the system's part, or with pids named the
// timeline that the inputs are mixed on.
void onWhole(void* to, Recording&, const float* samples, size_t frames, uint64_t sampleTime, uint64_t airNs) {
    auto& source = *static_cast<PulseSource*>(to);
    if (source.switched) return;  // the time until the new sink's stream is a gap
    if (!source.perInput) {
        if (samples != nullptr) handOnHoldingZeros(source.zeroTail, samples, frames, airNs, sampleTime);  // else a hole: the count of frames says it
        return;
    }
    if (samples != nullptr) source.waiting.push_back({sampleTime, frames, airNs, monotonicNs()});
    mixWaiting(source, false);
}

// An input's audio, summed in where it was in the air on the timeline; a
// hole in it, or time it skipped, is lost from the mix.
void onInput(void* to, Recording& recording, const float* samples, size_t frames, uint64_t sampleTime, uint64_t airNs) {
    auto& source = *static_cast<PulseSource*>(to);
    auto found = source.followers.find(recording.input);
    if (found == source.followers.end() || !source.whole || !source.whole->placed) return;
    Follower& follower = found->second;
    const int64_t since = static_cast<int64_t>(airNs) - source.whole->originNs;
    uint64_t at = since > 0 ? framesIn(source, static_cast<uint64_t>(since)) : 0;
    // A fragment where the last one ended, give or take placement's jitter,
    // follows on; where the stream skipped, or came later than that, the
    // time between is lost from the mix.
    const uint64_t near = kFollowOnMs * source.sampleFormat.rate / 1000;
    if (follower.any && (sampleTime > follower.nextSample || at > follower.next + near)) {
        source.holes.emplace_back(follower.next, std::max(at, follower.next));
    } else if (follower.any) {
        at = follower.next;
    }
    if (!follower.any && follower.sinceBuild) source.holes.emplace_back(0, at);
    if (samples == nullptr) {
        source.holes.emplace_back(at, at + frames);
    } else {
        mixIn(source.mixer, at, samples, frames);
    }
    follower.any = true;
    follower.next = at + frames;
    follower.nextSample = sampleTime + frames;
}

// A record stream of the sink's monitor, not yet started, that hands its
// audio to `deliver`.
std::unique_ptr<Recording> monitorRecording(PulseSource& source, Deliver deliver) {
    auto recording = std::make_unique<Recording>();
    recording->connection = &source.connection;
    recording->device = source.monitorName;
    recording->sampleFormat = source.sampleFormat;
    recording->map = source.map;
    recording->news = &source.connection.news;
    recording->deliver = deliver;
    recording->to = &source;
    return recording;
}

// Records every sink input of the sink that the options let in, and no other.
void followInputs(PulseSource& source, bool sinceBuild) {
    const Options& options = sharedOf(source).options;
    const std::vector<pid_t> trees = excludedTrees(options);
    for (auto it = source.followers.begin(); it != source.followers.end();) {
        auto input = source.inputs.find(it->first);
        const bool keep = input != source.inputs.end() && input->second.sink == source.sinkIndex &&
                          letIn(options, input->second.pid, trees) && isRecording(*it->second.recording);
        if (keep) {
            ++it;
            continue;
        }
        endRecording(*it->second.recording);
        it = source.followers.erase(it);
    }
    for (const auto& [index, input] : source.inputs) {
        if (input.sink != source.sinkIndex || source.followers.count(index) != 0) continue;
        if (!letIn(options, input.pid, trees)) continue;
        Follower follower;
        follower.sinceBuild = sinceBuild;
        follower.recording = monitorRecording(source, onInput);
        follower.recording->input = index;
        follower.recording->goneBits = kNewsInputs;
        // The follower is in place before its stream can deliver. An input
        // that ends as it is followed is no error: the next list leaves it out.
        Recording* made = follower.recording.get();
        source.followers[index] = std::move(follower);
        if (startRecording(*made)) source.followers.erase(index);
    }
}

void tearDownLocked(PulseSource& source) {
    if (source.whole) endRecording(*source.whole);
    for (auto& [index, follower] : source.followers) endRecording(*follower.recording);
    if (source.perInput && source.whole) mixWaiting(source, true);
    // The end of the run keeps what came.
    if (source.rebuildAsked && !sharedOf(source).ending) dropZeroTail(source.zeroTail);
    releaseZeroTail(source.zeroTail);
    source.rebuildAsked = false;
    source.whole.reset();
    source.followers.clear();
    source.waiting.clear();
    source.holes.clear();
    source.built = false;
    source.switched = false;
    // A connection that failed is made anew by the next build.
    if (source.connection.context != nullptr && !isReady(source.connection)) disconnect(source.connection);
}

// A monitor's own volume scales what it gives; the user's volumes are the
// user's, and left alone: said once.
std::optional<std::string> monitorVolumeWarning(PulseSource& source) {
    if (source.volumeSaid) return std::nullopt;
    const std::optional<DeviceInfo> monitor = sourceInfo(source.connection, source.monitorName);
    if (!monitor || (monitor->volume == PA_VOLUME_NORM && !monitor->muted)) return std::nullopt;
    source.volumeSaid = true;
    const unsigned percent = static_cast<unsigned>((static_cast<uint64_t>(monitor->volume) * 100 + PA_VOLUME_NORM / 2) / PA_VOLUME_NORM);
    return "the monitor of " + source.sinkName + " is at " + (monitor->muted ? std::string("mute") : std::to_string(percent) + "%") +
           " volume, which scales what is recorded";
}

// A sink that has rendered far ahead of what it plays keeps doing so until
// that is played out, whatever latency its monitor's stream asks for: a
// null sink renders 2 s at a time while nothing plays. Suspended and resumed
// at once, it starts afresh at the latency asked for. A sink that something
// else suspended is left alone.
void renderFromNow(PulseSource& source) {
    const std::optional<DeviceInfo> sink = sinkInfo(source.connection, source.sinkName);
    if (!sink || sink->suspended || sink->latency <= kRenderedAheadUs) return;
    pa_context* context = source.connection.context;
    finish(source.connection, LOOPWIRE_PULSE(pa_context_suspend_sink_by_index)(context, sink->index, 1, onDone, &source.connection));
    finish(source.connection, LOOPWIRE_PULSE(pa_context_suspend_sink_by_index)(context, sink->index, 0, onDone, &source.connection));
    // The server tells the stream of it before it answers a later question:
    // this suspend is no news.
    serverDefaults(source.connection);
    source.whole->suspendedSeen = false;
    source.connection.news.fetch_and(~kNewsResumed);
}

// The whole sink's monitor and, with a pid option, one monitor stream for
// each sink input let in; libpulse's error when the monitor cannot be
// recorded.
std::optional<int> startRecordings(PulseSource& source) {
    const Options& options = sharedOf(source).options;
    source.perInput = !options.excludePids.empty() || !options.excludeTrees.empty() || !options.includePids.empty();
    if (source.perInput) resetMixer(source.mixer, source.sampleFormat.channels, size_t{4} * source.sampleFormat.rate, 0);
    source.whole = monitorRecording(source, onWhole);
    if (std::optional<int> error = startRecording(*source.whole)) {
        source.whole.reset();
        tearDownLocked(source);
        return error;
    }
    renderFromNow(source);
    // The sink inputs, for the silence watch in both modes, and in pid mode
    // for the streams that follow them; notices keep them since.
    readInputs(source);
    if (source.perInput) followInputs(source, true);
    return std::nullopt;
}

std::shared_ptr<PulseSource> openSource(Shared& shared) {
    auto source = std::make_shared<PulseSource>();
    openConnection(source->connection, shared);
    return source;
}

void closeSource(PulseSource& source) {
    if (source.connection.loop == nullptr) return;
    {
        Locked lock(source.connection.loop);
        tearDownLocked(source);
    }
    closeConnection(source.connection);
}

void tearDownSource(PulseSource& source) {
    if (source.connection.loop == nullptr) return;
    Locked lock(source.connection.loop);
    tearDownLocked(source);
}

// The output's channels as the server names them.
pa_channel_map outputMap(uint32_t channels) {
    pa_channel_map map{};
    map.channels = static_cast<uint8_t>(channels);
    if (channels == 1) {
        map.map[0] = PA_CHANNEL_POSITION_MONO;
    } else {
        map.map[0] = PA_CHANNEL_POSITION_FRONT_LEFT;
        map.map[1] = PA_CHANNEL_POSITION_FRONT_RIGHT;
    }
    return map;
}

std::optional<std::string> buildSource(PulseSource& source, uint32_t generation, SourceNews& news) {
    if (source.connection.loop == nullptr) return failed(PA_ERR_INTERNAL);
    Locked lock(source.connection.loop);
    source.connection.news.fetch_and(~(kNewsLost | kNewsGone));
    if (std::optional<int> error = connect(source.connection)) return failed(*error);
    const std::optional<ServerDefaults> defaults = serverDefaults(source.connection);
    if (!defaults || defaults->sink.empty()) return failed(PA_ERR_NOENTITY);
    const std::optional<DeviceInfo> sink = sinkInfo(source.connection, defaults->sink);
    if (!sink || sink->monitor.empty()) return failed(PA_ERR_NOENTITY);
    source.generation = generation;
    source.sinkName = defaults->sink;
    source.sinkIndex = sink->index;
    source.monitorName = sink->monitor;
    // The server hands the monitor over at the output's rate and in its
    // channels, as a peer such as parec asks it to: a sixth of the data at
    // 16 kHz mono from 48 kHz stereo, which the server mixes before it
    // resamples, and no resampling here. The events still say the sink's
    // own rate and channels.
    source.sampleFormat = sink->sampleFormat;
    source.sampleFormat.rate = sharedOf(source).options.rate;
    source.sampleFormat.channels = static_cast<uint8_t>(sharedOf(source).options.channels);
    source.map = outputMap(sharedOf(source).options.channels);
    sharedOf(source).system.sourceRate = source.sampleFormat.rate;
    sharedOf(source).system.deviceRate = sink->sampleFormat.rate;
    sharedOf(source).system.deviceChannels = sink->sampleFormat.channels;
    startZeroTail(source.zeroTail, sharedOf(source), sharedOf(source).system, generation, source.sampleFormat.channels,
                  source.sampleFormat.rate, kZeroTailMs);
    if (std::optional<std::string> warning = monitorVolumeWarning(source)) news.warnings.push_back(*warning);
    if (std::optional<int> error = startRecordings(source)) return failed(*error);
    source.built = true;
    source.sinkSuspended = false;
    source.guardedAt = std::chrono::steady_clock::now();
    return std::nullopt;
}

SourceNews serviceLocked(PulseSource& source) {
    SourceNews news;
    const uint32_t bits = source.connection.news.exchange(0);
    if ((bits & kNewsLost) || !isReady(source.connection)) {
        if (source.built) news.rebuild = Rebuild::serviceRestarted;
        return news;
    }
    if (!source.built) return news;
    if (bits & kNewsGone) {
        news.rebuild = Rebuild::deviceGone;
        return news;
    }
    // A sink resumed after a suspend: its monitor's stream is made anew, as
    // after a stall.
    if (bits & kNewsResumed) {
        news.rebuild = Rebuild::stalled;
        return news;
    }
    const auto now = std::chrono::steady_clock::now();
    const bool guard = now - source.guardedAt >= kGuardEvery;
    if (guard) source.guardedAt = now;
    if ((bits & kNewsServer) || guard) {
        const std::optional<ServerDefaults> defaults = serverDefaults(source.connection);
        if (defaults && !defaults->sink.empty() && defaults->sink != source.sinkName) {
            news.rebuild = Rebuild::defaultOutput;
            news.outputChanged = true;
            source.switched = true;
            return news;
        }
        // Resumed after a suspend: PipeWire's monitor streams then give only
        // zeros, and tell no one, so the sink is asked.
        const std::optional<DeviceInfo> sink = sinkInfo(source.connection, source.sinkName);
        if (sink && source.sinkSuspended && !sink->suspended) news.rebuild = Rebuild::stalled;
        if (sink) source.sinkSuspended = sink->suspended;
        if (news.rebuild != Rebuild::none) return news;
    }
    if ((bits & kNewsInputs) || guard) {
        if (readInputs(source) && source.perInput) followInputs(source, false);
    }
    return news;
}

SourceNews serviceSource(PulseSource& source) {
    if (source.connection.loop == nullptr) return {};
    Locked lock(source.connection.loop);
    SourceNews news = serviceLocked(source);
    // What the sink gave last before a switch, a suspend or its end, if
    // zeros, is part of the time lost.
    if (news.rebuild != Rebuild::none) source.rebuildAsked = true;
    return news;
}

// Something plays on the sink that is let in, and is not corked.
bool sourceHearsSomething(PulseSource& source) {
    if (source.connection.loop == nullptr) return false;
    Locked lock(source.connection.loop);
    const Options& options = sharedOf(source).options;
    const std::vector<pid_t> trees = excludedTrees(options);
    for (const auto& [index, input] : source.inputs) {
        if (input.sink == source.sinkIndex && !input.corked && letIn(options, input.pid, trees)) return true;
    }
    return false;
}

// Whether a server answers: a connection made and let go. PipeWire answers
// too, through pipewire-pulse.
std::optional<std::string> serverUnavailable() {
    if (pulseApi() == nullptr) {
        return std::string("no audio server library: neither libpipewire-0.3.so.0 nor libpulse.so.0 could be loaded");
    }
    Shared probe;
    PulseConnection connection;
    openConnection(connection, probe);
    std::optional<int> error = PA_ERR_INTERNAL;
    if (connection.loop != nullptr) {
        Locked lock(connection.loop);
        error = connect(connection);
    }
    closeConnection(connection);
    if (error) return std::string("no audio server: neither PipeWire nor PulseAudio answered");
    return std::nullopt;
}

}  // namespace

const SourceOps kPulseOps = {
    [](Shared& shared) -> std::shared_ptr<Source> { return openSource(shared); },
    [](Source& source, uint32_t generation, SourceNews& news) {
        return buildSource(static_cast<PulseSource&>(source), generation, news);
    },
    [](Source& source) { tearDownSource(static_cast<PulseSource&>(source)); },
    [](Source& source) { return serviceSource(static_cast<PulseSource&>(source)); },
    [](Source& source) { return sourceHearsSomething(static_cast<PulseSource&>(source)); },
    [](Source& source) { closeSource(static_cast<PulseSource&>(source)); },
};

extern const MicOps kPulseMicOps;
extern const Backend kPulseBackend;
const Backend kPulseBackend = {
    "pulse", serverUnavailable, monotonicNs, &kPulseOps, &kPulseMicOps,
    "the audio server could not be reached for 30 s", "", kServerIdleTurnMs, kServerWriterWakeMs, true,
};
