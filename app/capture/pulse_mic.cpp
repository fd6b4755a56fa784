// The libpulse backend's mic: a record stream on the server's default
// source, on the connection the system's part uses (pulse_source.h).
#include "app/capture/pulse_source.h"

namespace {

using namespace pulse;

// The mic: a record stream on the server's default source, at its own rate
// and channels, on the connection the system's part uses.
struct PulseMic : MicSource {
    PulseSource* source = nullptr;
    std::unique_ptr<Recording> recording;
    std::string name;  // the default source it records
    std::chrono::steady_clock::time_point checkedAt;
};

std::shared_ptr<PulseMic> openMic(PulseSource& source) {
    auto mic = std::make_shared<PulseMic>();
    mic->source = &source;
    return mic;
}

void tearDownMic(PulseMic& mic) {
    if (!mic.recording || mic.source->loop == nullptr) return;
    Locked lock(mic.source->loop);
    endRecording(*mic.recording);
    mic.recording.reset();
}

void closeMic(PulseMic& mic) { tearDownMic(mic); }

std::optional<std::string> buildMic(PulseMic& mic, uint32_t generation) {
    PulseSource& source = *mic.source;
    if (source.loop == nullptr) return failed(PA_ERR_INTERNAL);
    Locked lock(source.loop);
    source.micNews.fetch_and(~kNewsMicGone);
    if (std::optional<int> error = connect(source)) return failed(*error);
    std::optional<ServerAnswer> defaults = serverDefaults(source);
    if (!defaults) return failed(LOOPWIRE_PULSE(pa_context_errno)(source.context));
    if (defaults->defaultSource.empty()) return std::string("no default input");
    VolumeAnswer answer;
    answer.source = &source;
    if (!finish(source, LOOPWIRE_PULSE(pa_context_get_source_info_by_name)(source.context, defaults->defaultSource.c_str(), onSourceInfo, &answer)) ||
        !answer.found) {
        return std::string("no default input");
    }
    auto recording = std::make_unique<Recording>();
    recording->source = &source;
    recording->device = defaults->defaultSource;
    recording->sampleFormat = answer.sampleFormat;
    recording->map = answer.map;
    recording->part = &source.shared->mic;
    recording->generation = generation;
    recording->gone = kNewsMicGone;
    source.shared->mic.sourceRate = answer.sampleFormat.rate;
    source.shared->micChannels = answer.sampleFormat.channels;
    if (std::optional<int> error = startRecording(source, *recording)) return failed(*error);
    mic.recording = std::move(recording);
    mic.name = defaults->defaultSource;
    mic.checkedAt = std::chrono::steady_clock::now();
    return std::nullopt;
}

MicNews serviceMic(PulseMic& mic) {
    MicNews news;
    PulseSource& source = *mic.source;
    if (source.loop == nullptr) return news;
    Locked lock(source.loop);
    const uint32_t bits = source.micNews.exchange(0);
    if (source.context == nullptr || LOOPWIRE_PULSE(pa_context_get_state)(source.context) != PA_CONTEXT_READY) {
        if (mic.recording) news.rebuild = Rebuild::serviceRestarted;
        return news;
    }
    if ((bits & kNewsMicGone) && mic.recording) news.rebuild = Rebuild::deviceGone;
    const auto now = std::chrono::steady_clock::now();
    if ((bits & kNewsServer) || now - mic.checkedAt >= kGuardEvery) {
        mic.checkedAt = now;
        if (std::optional<ServerAnswer> defaults = serverDefaults(source)) {
            news.none = defaults->defaultSource.empty();
            if (defaults->defaultSource != mic.name) news.rebuild = std::max(news.rebuild, Rebuild::defaultInput);
        }
    }
    return news;
}

}  // namespace

const MicOps kPulseMicOps = {
    [](Shared&, Source& source) -> std::shared_ptr<MicSource> { return openMic(static_cast<PulseSource&>(source)); },
    [](MicSource& mic, uint32_t generation) { return buildMic(static_cast<PulseMic&>(mic), generation); },
    [](MicSource& mic) { tearDownMic(static_cast<PulseMic&>(mic)); },
    [](MicSource& mic) { return serviceMic(static_cast<PulseMic&>(mic)); },
    [](MicSource& mic) { closeMic(static_cast<PulseMic&>(mic)); },
};

