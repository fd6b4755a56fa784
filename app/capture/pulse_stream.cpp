// A record stream placed by its latency (pulse_stream.h).
#include "app/capture/pulse_stream.h"

#include <algorithm>

namespace {

constexpr uint32_t kFragmentMs = 20;           // what the server hands over at a time
constexpr int64_t kJumpNs = 20000000;          // a placement that moves more is a hole, or a new start
constexpr uint64_t kPlaceWithinNs = 200000000; // with no latency reported by then, placed by arrival
constexpr int64_t kSmoothing = 16;             // a reading moves the placement by a sixteenth of what it says
constexpr uint64_t kReadEveryNs = 100000000;   // the latency is read this often, and on a fragment that came late

int64_t spanNs(const Recording& recording, uint64_t frames) {
    return static_cast<int64_t>(frames * 1000000000ull / recording.sampleFormat.rate);
}

// When the next frame to read was in the air, by the stream's latency; none
// before the server's first timing update.
std::optional<int64_t> airOfNext(Recording& recording, int64_t now) {
    pa_usec_t usec = 0;
    int negative = 0;
    if (LOOPWIRE_PULSE(pa_stream_get_latency)(recording.stream, &usec, &negative) != 0) return std::nullopt;
    recording.latencyNs = (negative != 0 ? -1 : 1) * static_cast<int64_t>(usec) * 1000;
    return now - recording.latencyNs;
}

void handOn(Recording& recording, const float* samples, size_t frames, uint64_t from) {
    recording.deliver(recording.to, recording, samples, frames, from,
                      static_cast<uint64_t>(std::max<int64_t>(0, recording.originNs + spanNs(recording, from))));
}

// The frames held until the stream was placed, handed on in fragments.
void handOnHeld(Recording& recording) {
    const uint32_t channels = recording.sampleFormat.channels;
    const uint64_t piece = kFragmentMs * recording.sampleFormat.rate / 1000;
    const uint64_t held = recording.held.size() / channels;
    for (uint64_t at = 0; at < held; at += piece) {
        handOn(recording, recording.held.data() + at * channels, static_cast<size_t>(std::min(held - at, piece)), at);
    }
    recording.held = {};
}

// Places a fragment that starts at frame `from`, in the air at `air`: the
// first places the stream; later ones smooth it, and one that says the
// stream gave nothing for a while counts that time as a hole.
uint64_t place(Recording& recording, int64_t air, uint64_t from) {
    const int64_t said = air - spanNs(recording, from);
    if (!recording.placed) {
        recording.placed = true;
        recording.originNs = said;
        handOnHeld(recording);
        return from;
    }
    const int64_t moved = said - recording.originNs;
    if (moved > kJumpNs) {
        const auto hole = static_cast<uint64_t>(moved) * recording.sampleFormat.rate / 1000000000ull;
        recording.frames += hole;
        return from + hole;
    }
    if (moved < -kJumpNs) {
        recording.originNs = said;
    } else {
        recording.originNs += moved / kSmoothing;
    }
    return from;
}

// Whether a fragment of `frames` that comes now reads the latency: until
// the stream is placed, every kReadEveryNs, and where it came more than
// kJumpNs later than the last one's length after it (so a skip is found on
// the fragment that comes after it). Between readings the frames follow
// their count: the placement moves only by a sixteenth of each.
bool readsLatency(Recording& recording, uint64_t now, size_t frames) {
    const uint64_t due = recording.cameNs + static_cast<uint64_t>(spanNs(recording, recording.cameFrames) + kJumpNs);
    const bool reads = !recording.placed || now > due || now - recording.readNs >= kReadEveryNs;
    recording.cameNs = now;
    recording.cameFrames = frames;
    if (reads) recording.readNs = now;
    return reads;
}

// One fragment as the server gave it (`samples` nullptr: a hole).
void take(Recording& recording, const float* samples, size_t frames) {
    const int64_t now = static_cast<int64_t>(monotonicNs());
    const std::optional<int64_t> air =
        readsLatency(recording, static_cast<uint64_t>(now), frames) ? airOfNext(recording, now) : std::nullopt;
    uint64_t from = recording.frames;
    if (recording.placed || air) {
        if (air) from = place(recording, *air, from);
        recording.frames += frames;
        handOn(recording, samples, frames, from);
        return;
    }
    const uint32_t channels = recording.sampleFormat.channels;
    if (recording.held.empty()) recording.heldSinceNs = static_cast<uint64_t>(now);
    if (samples != nullptr) {
        recording.held.insert(recording.held.end(), samples, samples + frames * channels);
    } else {
        recording.held.resize(recording.held.size() + frames * channels, 0.0f);
    }
    recording.frames += frames;
    if (static_cast<uint64_t>(now) - recording.heldSinceNs >= kPlaceWithinNs) {
        // No latency from this server: the last frame came as it was heard.
        recording.placed = true;
        recording.originNs = now - spanNs(recording, recording.frames);
        handOnHeld(recording);
    }
}

void onRead(pa_stream* stream, size_t, void* data) {
    auto* recording = static_cast<Recording*>(data);
    const size_t frameBytes = sizeof(float) * recording->sampleFormat.channels;
    const DeliveringHere here;  // libpulse's thread: the writer's pass may run on it
    // Until a peek finds nothing (no data, and a size of 0): a call less
    // for each fragment than asking how much there is first.
    for (;;) {
        const void* bytes = nullptr;
        size_t size = 0;
        if (LOOPWIRE_PULSE(pa_stream_peek)(stream, &bytes, &size) < 0 || size == 0) break;
        if (size >= frameBytes) take(*recording, static_cast<const float*>(bytes), size / frameBytes);
        LOOPWIRE_PULSE(pa_stream_drop)(stream);
    }
}

void onStreamState(pa_stream* stream, void* data) {
    auto* recording = static_cast<Recording*>(data);
    const pa_stream_state_t state = LOOPWIRE_PULSE(pa_stream_get_state)(stream);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
        note(*recording->connection, *recording->news, recording->goneBits);
    }
    LOOPWIRE_PULSE(pa_threaded_mainloop_signal)(recording->connection->loop, 0);
}

// A stream of a whole device whose device resumed after a suspend: its
// owner hears of it.
void onSuspended(pa_stream* stream, void* data) {
    auto* recording = static_cast<Recording*>(data);
    if (recording->input != PA_INVALID_INDEX) return;
    if (LOOPWIRE_PULSE(pa_stream_is_suspended)(stream) != 0) {
        recording->suspendedSeen = true;
    } else if (recording->suspendedSeen) {
        note(*recording->connection, *recording->news, kNewsResumed);
    }
}

// The buffer asked for: a fragment of 20 ms, so that the source renders at
// that latency (PA_STREAM_ADJUST_LATENCY); the server chooses the rest.
pa_buffer_attr bufferAttributes(const pa_sample_spec& sampleFormat) {
    pa_buffer_attr attributes;
    attributes.maxlength = static_cast<uint32_t>(-1);
    attributes.tlength = static_cast<uint32_t>(-1);
    attributes.prebuf = static_cast<uint32_t>(-1);
    attributes.minreq = static_cast<uint32_t>(-1);
    attributes.fragsize = static_cast<uint32_t>(LOOPWIRE_PULSE(pa_usec_to_bytes)(kFragmentMs * PA_USEC_PER_MSEC, &sampleFormat));
    return attributes;
}

}  // namespace

void endRecording(Recording& recording) {
    if (recording.stream == nullptr) return;
    LOOPWIRE_PULSE(pa_stream_set_read_callback)(recording.stream, nullptr, nullptr);
    LOOPWIRE_PULSE(pa_stream_set_state_callback)(recording.stream, nullptr, nullptr);
    LOOPWIRE_PULSE(pa_stream_set_suspended_callback)(recording.stream, nullptr, nullptr);
    LOOPWIRE_PULSE(pa_stream_disconnect)(recording.stream);
    LOOPWIRE_PULSE(pa_stream_unref)(recording.stream);
    recording.stream = nullptr;
}

bool isRecording(const Recording& recording) {
    return recording.stream != nullptr && PA_STREAM_IS_GOOD(LOOPWIRE_PULSE(pa_stream_get_state)(recording.stream));
}

std::optional<int> startRecording(Recording& recording) {
    pa_context* context = recording.connection->context;
    pa_sample_spec sampleFormat = recording.sampleFormat;
    sampleFormat.format = PA_SAMPLE_FLOAT32LE;
    recording.stream = LOOPWIRE_PULSE(pa_stream_new)(context, "loopwire capture", &sampleFormat, &recording.map);
    if (recording.stream == nullptr) return LOOPWIRE_PULSE(pa_context_errno)(context);
    if (recording.input != PA_INVALID_INDEX && LOOPWIRE_PULSE(pa_stream_set_monitor_stream)(recording.stream, recording.input) < 0) {
        const int error = LOOPWIRE_PULSE(pa_context_errno)(context);
        endRecording(recording);
        return error;
    }
    LOOPWIRE_PULSE(pa_stream_set_read_callback)(recording.stream, onRead, &recording);
    LOOPWIRE_PULSE(pa_stream_set_state_callback)(recording.stream, onStreamState, &recording);
    LOOPWIRE_PULSE(pa_stream_set_suspended_callback)(recording.stream, onSuspended, &recording);
    const pa_buffer_attr attributes = bufferAttributes(sampleFormat);
    // Never moved by the server: a stream on a sink that goes ends, and is
    // made again on the sink that is the default then. Of a variable rate,
    // so that a rate that is not its device's never has the server change
    // the device's rate to it (an idle device's, with an alternate rate).
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                      PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE |
                                                      PA_STREAM_VARIABLE_RATE);
    if (LOOPWIRE_PULSE(pa_stream_connect_record)(recording.stream, recording.device.c_str(), &attributes, flags) < 0) {
        const int error = LOOPWIRE_PULSE(pa_context_errno)(context);
        endRecording(recording);
        return error;
    }
    pa_stream* stream = recording.stream;
    const bool ready = waitFor(*recording.connection, [&] { return LOOPWIRE_PULSE(pa_stream_get_state)(stream) != PA_STREAM_CREATING; });
    if (!ready || LOOPWIRE_PULSE(pa_stream_get_state)(stream) != PA_STREAM_READY) {
        const int error = LOOPWIRE_PULSE(pa_context_errno)(context);
        endRecording(recording);
        return error != PA_OK ? error : PA_ERR_TIMEOUT;
    }
    return std::nullopt;
}
