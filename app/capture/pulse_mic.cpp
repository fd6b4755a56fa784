// capture --mic on PulseAudio (and PipeWire through pipewire-pulse): a
// record stream on the server's default source, at its own rate and
// channels, on the connection that the system's part uses
// (pulse_connection.h) and nothing else of it. Its frames are placed by the
// stream's latency (pulse_stream.h), earlier by the source's delay, so that
// they say when the sound was in the air, as the system's do.
#include <algorithm>
#include <chrono>
#include <memory>

#include "app/capture/backend.h"
#include "app/capture/pulse_connection.h"
#include "app/capture/pulse_stream.h"

namespace {

// Records the default source for as long as it stays the default. buildMic asks the server for
// that source and starts a stream on it, whose audio onMic delivers from the mainloop's thread.
// serviceMic, called from time to time, turns the noted bits and its own check each second into a
// reason to rebuild, and leaves the rebuilding to its caller. The connection belongs to the
// source, so tearing the mic down ends only its stream.
constexpr std::chrono::seconds kCheckEvery{1};

struct PulseMic : MicSource {
    PulseConnection* connection = nullptr;
    std::unique_ptr<Recording> recording;
    uint32_t generation = 0;
    std::string name;  // the default source it records
    std::chrono::steady_clock::time_point checkedAt;
};

void onMic(void* to, Recording& recording, const float* samples, size_t frames, uint64_t sampleTime, uint64_t airNs) {
    auto& mic = *static_cast<PulseMic*>(to);
    if (samples == nullptr) return;  // a hole: the count of frames says it
    Shared& shared = *mic.connection->shared;
    const int64_t delay = std::max<int64_t>(0, recording.latencyNs);
    // The delay as a count of frames: 20 ms, or 20000000 ns, at 48000 Hz gives 960. A negative
    // latency was raised to 0 above, since the cast would make it huge.
    shared.micDelayFrames = static_cast<uint64_t>(delay) * recording.sampleFormat.rate / 1000000000ull;
    const float* planes[1] = {samples};
    const uint32_t channels = recording.sampleFormat.channels;
    deliverFrames(shared, shared.mic, mic.generation, planes, &channels, 1, frames, airNs, sampleTime);
}

std::shared_ptr<PulseMic> openMic(Source& source) {
    auto mic = std::make_shared<PulseMic>();
    mic->connection = &pulseConnectionOf(source);
    return mic;
}

void tearDownMic(PulseMic& mic) {
    if (!mic.recording || mic.connection->loop == nullptr) return;
    // onMic runs with this lock held by the mainloop's thread, so the recording is not freed in
    // the middle of a delivery.
    Locked lock(mic.connection->loop);
    endRecording(*mic.recording);
    mic.recording.reset();
}

std::optional<std::string> buildMic(PulseMic& mic, uint32_t generation) {
    PulseConnection& connection = *mic.connection;
    if (connection.loop == nullptr) return failed(PA_ERR_INTERNAL);
    Locked lock(connection.loop);
    // Drops the end of an earlier stream, which would otherwise make the next serviceMic ask for a
    // rebuild of the new one.
    connection.micNews.fetch_and(~kNewsGone);
    if (std::optional<int> error = connect(connection)) return failed(*error);
    const std::optional<ServerDefaults> defaults = serverDefaults(connection);
    if (!defaults) return failed(LOOPWIRE_PULSE(pa_context_errno)(connection.context));
    if (defaults->source.empty()) return std::string("no default input");
    const std::optional<DeviceInfo> input = sourceInfo(connection, defaults->source);
    if (!input) return std::string("no default input");
    auto recording = std::make_unique<Recording>();
    recording->connection = &connection;
    recording->device = defaults->source;
    recording->sampleFormat = input->sampleFormat;
    recording->map = input->map;
    recording->news = &connection.micNews;
    recording->deliver = onMic;
    recording->to = &mic;
    // The generation and the rates are set before the stream starts, because onMic can run as soon
    // as it does.
    mic.generation = generation;
    connection.shared->mic.sourceRate = input->sampleFormat.rate;
    connection.shared->micChannels = input->sampleFormat.channels;
    mic.recording = std::move(recording);
    if (std::optional<int> error = startRecording(*mic.recording)) {
        mic.recording.reset();
        return failed(*error);
    }
    mic.name = defaults->source;
    mic.checkedAt = std::chrono::steady_clock::now();
    return std::nullopt;
}

MicNews serviceMic(PulseMic& mic) {
    MicNews news;
    PulseConnection& connection = *mic.connection;
    if (connection.loop == nullptr) return news;
    Locked lock(connection.loop);
    // Takes and clears the bits in one step, so that one set just afterwards waits for the next
    // call.
    const uint32_t bits = connection.micNews.exchange(0);
    if (!isReady(connection)) {
        if (mic.recording) news.rebuild = Rebuild::serviceRestarted;
        return news;
    }
    if ((bits & kNewsGone) && mic.recording) news.rebuild = Rebuild::deviceGone;
    const auto now = std::chrono::steady_clock::now();
    if ((bits & kNewsServer) || now - mic.checkedAt >= kCheckEvery) {
        // Set before the question is asked, so that an unanswered one is not repeated at once by
        // the timer.
        mic.checkedAt = now;
        if (std::optional<ServerDefaults> defaults = serverDefaults(connection)) {
            news.none = defaults->source.empty();
            // std::max keeps the greater of the two reasons, so a lost device found above is not
            // simply overwritten. An empty default differs from the recorded name too, and asks
            // for a rebuild.
            if (defaults->source != mic.name) news.rebuild = std::max(news.rebuild, Rebuild::defaultInput);
        }
    }
    return news;
}

}  // namespace

extern const MicOps kPulseMicOps;
// Tearing down and closing share one function, which does nothing when no recording is left, so
// calling both is harmless.
const MicOps kPulseMicOps = {
    [](Shared&, Source& source) -> std::shared_ptr<MicSource> { return openMic(source); },
    [](MicSource& mic, uint32_t generation) { return buildMic(static_cast<PulseMic&>(mic), generation); },
    [](MicSource& mic) { tearDownMic(static_cast<PulseMic&>(mic)); },
    [](MicSource& mic) { return serviceMic(static_cast<PulseMic&>(mic)); },
    [](MicSource& mic) { tearDownMic(static_cast<PulseMic&>(mic)); },
};
