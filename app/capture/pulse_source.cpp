// capture's source on PulseAudio, and on PipeWire through pipewire-pulse.
// With no pid option it records the default sink's monitor at the sink's own
// rate and channels. With pids named it records one monitor stream for each
// sink input of the default sink that the options let in, and mixes them on
// the clock they share. The default sink is followed: a change of it is a
// rebuild on the new sink's monitor.
//
// The connection is pulse_connection.cpp's, the mic pulse_mic.cpp's; what
// they share is in pulse_source.h.
#include "app/capture/pulse_source.h"

#include <algorithm>
#include <cstdlib>

#include "app/capture/pids.h"

namespace pulse {

constexpr uint32_t kFragmentMs = 20;          // what the server hands over at a time
constexpr uint64_t kMixHoldNs = 100000000;    // how long a stretch waits for every stream before it is mixed
constexpr pa_usec_t kMixEveryUs = 10000;
// A stream's audio is placed on the monotonic clock by when it arrives. A
// fragment can come late, never early, so the earliest arrival says when
// each frame was heard. That estimate may rise by kRisePpm, to follow a
// device clock slower than the monotonic one (a faster one brings earlier
// arrivals of itself). A new stream's first audio is held until its first
// stretch has been placed. PipeWire hands fragments over in bursts, and some
// streams' for seconds at a time about one graph cycle late (10.7 ms at a
// quantum of 512): there the estimate settles only once one comes in time.
constexpr uint64_t kPlaceNs = 300000000;
constexpr uint64_t kRisePpm = 200;


struct SinkAnswer {
    PulseSource* source = nullptr;
    bool found = false;
    uint32_t index = PA_INVALID_INDEX;
    pa_sample_spec sampleFormat{};
    pa_channel_map map{};
    std::string monitor;
};

void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* answer = static_cast<SinkAnswer*>(data);
    if (eol == 0 && info != nullptr) {
        answer->found = true;
        answer->index = info->index;
        answer->sampleFormat = info->sample_spec;
        answer->map = info->channel_map;
        answer->monitor = info->monitor_source_name != nullptr ? info->monitor_source_name : "";
    }
    LOOPWIRE_PULSE(pa_threaded_mainloop_signal)(answer->source->loop, 0);
}

struct InputsAnswer {
    PulseSource* source = nullptr;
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
    LOOPWIRE_PULSE(pa_threaded_mainloop_signal)(answer->source->loop, 0);
}

bool readInputs(PulseSource& source) {
    InputsAnswer answer;
    answer.source = &source;
    if (!finish(source, LOOPWIRE_PULSE(pa_context_get_sink_input_info_list)(source.context, onInputInfo, &answer))) return false;
    source.inputs = std::move(answer.inputs);
    return true;
}

// When a stream's first frame was heard, after a fragment that ends at frame
// `upTo` has arrived.
uint64_t firstHeardNs(Recording& recording, uint64_t upTo) {
    const uint64_t now = monotonicNs();
    const uint64_t span = upTo * kSecondNs / recording.sampleFormat.rate;
    const uint64_t heard = now > span ? now - span : 0;
    if (recording.arrivedNs == 0) {
        recording.firstNs = heard;
    } else {
        const uint64_t risen = recording.firstNs + (now - recording.arrivedNs) * kRisePpm / 1000000;
        recording.firstNs = std::min(heard, risen);
    }
    recording.arrivedNs = now;
    return recording.firstNs;
}

// Hands on frames of a stream from frame `from`: the whole monitor's to the
// ring, a sink input's to the mixer.
void handOn(Recording& recording, const float* samples, size_t frames, uint64_t from, uint64_t firstNs) {
    PulseSource& source = *recording.source;
    const uint32_t rate = recording.sampleFormat.rate, channels = recording.sampleFormat.channels;
    if (recording.part != nullptr) {
        const float* planes[1] = {samples};
        deliverFrames(*source.shared, *recording.part, recording.generation, planes, &channels, 1, frames,
                      firstNs + from * kSecondNs / rate, from);
    } else {
        mixIn(source.mixer, recording.position, samples, frames);
    }
}

// Audio from one stream, held until its first stretch is placed, then
// handed on as it comes. A hole (no data) is time that passed: the writer
// fills it with silence.
void onRead(pa_stream* stream, size_t, void* data) {
    auto* recording = static_cast<Recording*>(data);
    PulseSource& source = *recording->source;
    const uint32_t rate = recording->sampleFormat.rate, channels = recording->sampleFormat.channels;
    while (LOOPWIRE_PULSE(pa_stream_readable_size)(stream) > 0) {
        const void* bytes = nullptr;
        size_t size = 0;
        if (LOOPWIRE_PULSE(pa_stream_peek)(stream, &bytes, &size) < 0 || size == 0) break;
        const size_t frames = size / (sizeof(float) * channels);
        const auto* samples = static_cast<const float*>(bytes);
        const uint64_t from = recording->frames;
        recording->frames += frames;
        const uint64_t firstNs = firstHeardNs(*recording, recording->frames);
        if (!recording->placed) {
            if (samples != nullptr) {
                recording->held.insert(recording->held.end(), samples, samples + frames * channels);
            } else {
                recording->held.resize(recording->held.size() + frames * channels, 0.0f);
            }
            if (recording->frames * kSecondNs >= kPlaceNs * rate) {
                recording->placed = true;
                recording->position = firstNs > source.originNs ? (firstNs - source.originNs) * rate / kSecondNs : 0;
                for (uint64_t at = 0; at < recording->frames; at += kFragmentMs * rate / 1000) {
                    const size_t piece = std::min<uint64_t>(recording->frames - at, kFragmentMs * rate / 1000);
                    handOn(*recording, recording->held.data() + at * channels, piece, at, firstNs);
                    recording->position += piece;
                }
                recording->held = {};
            }
        } else {
            if (samples != nullptr && frames > 0) handOn(*recording, samples, frames, from, firstNs);
            recording->position += frames;
        }
        LOOPWIRE_PULSE(pa_stream_drop)(stream);
    }
}

void onStreamState(pa_stream* stream, void* data) {
    auto* recording = static_cast<Recording*>(data);
    const pa_stream_state_t state = LOOPWIRE_PULSE(pa_stream_get_state)(stream);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
        if (recording->gone == kNewsMicGone) recording->source->micNews.fetch_or(kNewsMicGone);
        note(*recording->source, recording->gone == kNewsMicGone ? 0 : recording->gone);
    }
    LOOPWIRE_PULSE(pa_threaded_mainloop_signal)(recording->source->loop, 0);
}

// Hands on what the per-input streams have given for every stretch that all
// of them had time to give, silence where none played.
void onMixTimer(pa_mainloop_api*, pa_time_event* event, const struct timeval*, void* data) {
    auto* source = static_cast<PulseSource*>(data);
    const uint32_t rate = source->sampleFormat.rate, channels = source->sampleFormat.channels;
    const uint64_t now = monotonicNs();
    if (now > source->originNs + kMixHoldNs) {
        const uint64_t upTo = (now - kMixHoldNs - source->originNs) * rate / kSecondNs;
        const uint64_t from = source->mixer.released;
        const size_t frames = mixOut(source->mixer, upTo, source->mixed);
        if (frames > 0) {
            const float* planes[1] = {source->mixed.data()};
            const uint64_t hostNs = source->originNs + from * kSecondNs / rate;
            deliverFrames(*source->shared, source->shared->system, source->generation, planes, &channels, 1, frames, hostNs,
                          from);
        }
    }
    LOOPWIRE_PULSE(pa_context_rttime_restart)(source->context, event, LOOPWIRE_PULSE(pa_rtclock_now)() + kMixEveryUs);
}

void endRecording(Recording& recording) {
    if (recording.stream == nullptr) return;
    LOOPWIRE_PULSE(pa_stream_set_read_callback)(recording.stream, nullptr, nullptr);
    LOOPWIRE_PULSE(pa_stream_set_state_callback)(recording.stream, nullptr, nullptr);
    LOOPWIRE_PULSE(pa_stream_disconnect)(recording.stream);
    LOOPWIRE_PULSE(pa_stream_unref)(recording.stream);
    recording.stream = nullptr;
}

// A record stream on its source (a sink's monitor, of its sink input
// `input` or whole; or the mic), in the source's own rate and channels; the
// server's error when it cannot be made.
std::optional<int> startRecording(PulseSource& source, Recording& recording) {
    pa_sample_spec sampleFormat = recording.sampleFormat;
    sampleFormat.format = PA_SAMPLE_FLOAT32LE;
    recording.stream = LOOPWIRE_PULSE(pa_stream_new)(source.context, "loopwire capture", &sampleFormat, &recording.map);
    if (recording.stream == nullptr) return LOOPWIRE_PULSE(pa_context_errno)(source.context);
    if (recording.input != PA_INVALID_INDEX && LOOPWIRE_PULSE(pa_stream_set_monitor_stream)(recording.stream, recording.input) < 0) {
        const int error = LOOPWIRE_PULSE(pa_context_errno)(source.context);
        endRecording(recording);
        return error;
    }
    LOOPWIRE_PULSE(pa_stream_set_read_callback)(recording.stream, onRead, &recording);
    LOOPWIRE_PULSE(pa_stream_set_state_callback)(recording.stream, onStreamState, &recording);
    pa_buffer_attr attributes;
    attributes.maxlength = static_cast<uint32_t>(-1);
    attributes.tlength = static_cast<uint32_t>(-1);
    attributes.prebuf = static_cast<uint32_t>(-1);
    attributes.minreq = static_cast<uint32_t>(-1);
    attributes.fragsize = static_cast<uint32_t>(LOOPWIRE_PULSE(pa_usec_to_bytes)(kFragmentMs * PA_USEC_PER_MSEC, &sampleFormat));
    // Never moved by the server: a stream on a sink that goes ends, and is
    // made again on the sink that is the default then.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (LOOPWIRE_PULSE(pa_stream_connect_record)(recording.stream, recording.device.c_str(), &attributes, flags) < 0) {
        const int error = LOOPWIRE_PULSE(pa_context_errno)(source.context);
        endRecording(recording);
        return error;
    }
    pa_stream* stream = recording.stream;
    const bool ready = waitFor(source, [&] { return LOOPWIRE_PULSE(pa_stream_get_state)(stream) != PA_STREAM_CREATING; });
    if (!ready || LOOPWIRE_PULSE(pa_stream_get_state)(stream) != PA_STREAM_READY) {
        const int error = LOOPWIRE_PULSE(pa_context_errno)(source.context);
        endRecording(recording);
        return error != PA_OK ? error : PA_ERR_TIMEOUT;
    }
    return std::nullopt;
}

// Records every sink input of the sink that the options let in, and no other.
void followInputs(PulseSource& source) {
    const std::vector<pid_t> trees = excludedTrees(source.shared->options);
    for (auto it = source.recordings.begin(); it != source.recordings.end();) {
        auto input = source.inputs.find(it->first);
        const bool keep = input != source.inputs.end() && input->second.sink == source.sinkIndex &&
                          letIn(source.shared->options, input->second.pid, trees) && it->second->stream != nullptr &&
                          PA_STREAM_IS_GOOD(LOOPWIRE_PULSE(pa_stream_get_state)(it->second->stream));
        if (keep) {
            ++it;
            continue;
        }
        endRecording(*it->second);
        it = source.recordings.erase(it);
    }
    for (const auto& [index, input] : source.inputs) {
        if (input.sink != source.sinkIndex || source.recordings.count(index) != 0) continue;
        if (!letIn(source.shared->options, input.pid, trees)) continue;
        auto recording = std::make_unique<Recording>();
        recording->source = &source;
        recording->device = source.monitorName;
        recording->sampleFormat = source.sampleFormat;
        recording->map = source.map;
        recording->gone = kNewsInputs;
        recording->input = index;
        // An input that ends as it is followed is no error: the next list
        // leaves it out.
        if (!startRecording(source, *recording)) source.recordings[index] = std::move(recording);
    }
}

void tearDownLocked(PulseSource& source) {
    if (source.timer != nullptr) {
        pa_mainloop_api* api = LOOPWIRE_PULSE(pa_threaded_mainloop_get_api)(source.loop);
        api->time_free(source.timer);
    }
    source.timer = nullptr;
    if (source.whole) endRecording(*source.whole);
    source.whole.reset();
    for (auto& [index, recording] : source.recordings) endRecording(*recording);
    source.recordings.clear();
    source.built = false;
    // A connection that failed is made anew by the next build.
    if (source.context != nullptr && LOOPWIRE_PULSE(pa_context_get_state)(source.context) != PA_CONTEXT_READY) disconnect(source);
}

}  // namespace pulse

namespace {

using namespace pulse;

// A monitor's own volume scales what it gives; the user's volumes are the
// user's, and left alone: said once.
std::optional<std::string> monitorVolumeWarning(PulseSource& source) {
    VolumeAnswer volume;
    volume.source = &source;
    if (source.volumeSaid ||
        !finish(source, LOOPWIRE_PULSE(pa_context_get_source_info_by_name)(source.context, source.monitorName.c_str(), onSourceInfo, &volume)) ||
        !volume.found || (volume.volume == PA_VOLUME_NORM && !volume.muted)) {
        return std::nullopt;
    }
    source.volumeSaid = true;
    const unsigned percent = static_cast<unsigned>((static_cast<uint64_t>(volume.volume) * 100 + PA_VOLUME_NORM / 2) / PA_VOLUME_NORM);
    return "the monitor of " + source.sinkName + " is at " + (volume.muted ? std::string("mute") : std::to_string(percent) + "%") +
           " volume, which scales what is recorded";
}

// The whole sink's monitor, or, with a pid option, one monitor stream for
// each sink input let in, mixed on their clock; libpulse's error when the
// monitor cannot be recorded.
std::optional<int> startRecordings(PulseSource& source, uint32_t generation) {
    const Options& options = source.shared->options;
    source.perInput = !options.excludePids.empty() || !options.excludeTrees.empty() || !options.includePids.empty();
    if (source.perInput) {
        source.originNs = monotonicNs();
        resetMixer(source.mixer, source.sampleFormat.channels, size_t{4} * source.sampleFormat.rate, 0);
        readInputs(source);
        followInputs(source);
        source.timer = LOOPWIRE_PULSE(pa_context_rttime_new)(source.context, LOOPWIRE_PULSE(pa_rtclock_now)() + kMixEveryUs, onMixTimer, &source);
        return std::nullopt;
    }
    source.whole = std::make_unique<Recording>();
    source.whole->source = &source;
    source.whole->device = source.monitorName;
    source.whole->sampleFormat = source.sampleFormat;
    source.whole->map = source.map;
    source.whole->part = &source.shared->system;
    source.whole->generation = generation;
    source.whole->gone = kNewsGone;
    if (std::optional<int> error = startRecording(source, *source.whole)) {
        source.whole.reset();
        tearDownLocked(source);
        return error;
    }
    return std::nullopt;
}

std::shared_ptr<PulseSource> openSource(Shared& shared) {
    auto source = std::make_shared<PulseSource>();
    source->shared = &shared;
    source->loop = LOOPWIRE_PULSE(pa_threaded_mainloop_new)();
    if (source->loop != nullptr && LOOPWIRE_PULSE(pa_threaded_mainloop_start)(source->loop) < 0) {
        LOOPWIRE_PULSE(pa_threaded_mainloop_free)(source->loop);
        source->loop = nullptr;
    }
    return source;
}

void closeSource(PulseSource& source) {
    if (source.loop == nullptr) return;
    {
        Locked lock(source.loop);
        tearDownLocked(source);
        disconnect(source);
    }
    LOOPWIRE_PULSE(pa_threaded_mainloop_stop)(source.loop);
    LOOPWIRE_PULSE(pa_threaded_mainloop_free)(source.loop);
    source.loop = nullptr;
}

void tearDownSource(PulseSource& source) {
    if (source.loop == nullptr) return;
    Locked lock(source.loop);
    tearDownLocked(source);
}

std::optional<std::string> buildSource(PulseSource& source, uint32_t generation, SourceNews& news) {
    if (source.loop == nullptr) return failed(PA_ERR_INTERNAL);
    Locked lock(source.loop);
    source.news.fetch_and(~(kNewsLost | kNewsGone));
    if (std::optional<int> error = connect(source)) return failed(*error);
    std::optional<std::string> sink = defaultSinkName(source);
    if (!sink) return failed(PA_ERR_NOENTITY);
    SinkAnswer answer;
    answer.source = &source;
    if (!finish(source, LOOPWIRE_PULSE(pa_context_get_sink_info_by_name)(source.context, sink->c_str(), onSinkInfo, &answer)) ||
        !answer.found || answer.monitor.empty()) {
        return failed(PA_ERR_NOENTITY);
    }
    source.generation = generation;
    source.sinkName = *sink;
    source.sinkIndex = answer.index;
    source.monitorName = answer.monitor;
    source.sampleFormat = answer.sampleFormat;
    source.map = answer.map;
    source.shared->system.sourceRate = source.sampleFormat.rate;

    if (std::optional<std::string> warning = monitorVolumeWarning(source)) news.warnings.push_back(*warning);
    if (std::optional<int> error = startRecordings(source, generation)) return failed(*error);
    source.built = true;
    source.guardedAt = std::chrono::steady_clock::now();
    return std::nullopt;
}

SourceNews serviceSource(PulseSource& source) {
    SourceNews news;
    if (source.loop == nullptr) return news;
    Locked lock(source.loop);
    const uint32_t bits = source.news.exchange(0);
    if ((bits & kNewsLost) || source.context == nullptr || LOOPWIRE_PULSE(pa_context_get_state)(source.context) != PA_CONTEXT_READY) {
        if (source.built) news.rebuild = Rebuild::serviceRestarted;
        return news;
    }
    if (!source.built) return news;
    if (bits & kNewsGone) {
        news.rebuild = Rebuild::deviceGone;
        return news;
    }
    const auto now = std::chrono::steady_clock::now();
    const bool guard = now - source.guardedAt >= kGuardEvery;
    if (guard) source.guardedAt = now;
    if ((bits & kNewsServer) || guard) {
        std::optional<std::string> sink = defaultSinkName(source);
        if (sink && *sink != source.sinkName) {
            news.rebuild = Rebuild::defaultOutput;
            news.outputChanged = true;
            return news;
        }
    }
    if ((bits & kNewsInputs) || guard) {
        if (readInputs(source) && source.perInput) followInputs(source);
    }
    return news;
}

// Something plays on the sink that is let in, and is not corked.
bool sourceHearsSomething(PulseSource& source) {
    if (source.loop == nullptr) return false;
    Locked lock(source.loop);
    const std::vector<pid_t> trees = excludedTrees(source.shared->options);
    for (const auto& [index, input] : source.inputs) {
        if (input.sink == source.sinkIndex && !input.corked && letIn(source.shared->options, input.pid, trees)) return true;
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
    std::shared_ptr<PulseSource> source = openSource(probe);
    std::optional<int> error = PA_ERR_INTERNAL;
    if (source->loop != nullptr) {
        Locked lock(source->loop);
        error = connect(*source);
    }
    closeSource(*source);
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

extern const Backend kPulseBackend;
const Backend kPulseBackend = {
    "pulse", serverUnavailable, monotonicNs, &kPulseOps, &kPulseMicOps,
    "the audio server could not be reached for 30 s", "",
};
