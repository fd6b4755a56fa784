// The libpulse backend's own header, shared by its three files:
// pulse_connection.cpp (the connection to the server, and what it is asked),
// pulse_source.cpp (the record streams and the system's part) and
// pulse_mic.cpp (the mic). Nothing outside them includes it.
//
// libpulse's threaded mainloop runs every callback on its own thread, and
// none of them blocks: they copy audio into the core's ring and note what
// changed. The main thread holds the mainloop's lock around each call it
// makes, and waits for an answer only with a bound.
#ifndef LOOPWIRE_APP_CAPTURE_PULSE_SOURCE_H
#define LOOPWIRE_APP_CAPTURE_PULSE_SOURCE_H

#include "app/capture/pulse_api.h"

#include <sys/time.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/capture/backend.h"
#include "app/capture/capture.h"
#include "app/capture/mixer.h"

namespace pulse {

struct PulseSource;

constexpr uint64_t kSecondNs = 1000000000;
constexpr std::chrono::seconds kAnswerWithin{5};
constexpr std::chrono::seconds kGuardEvery{1};

// What the mainloop's callbacks note, for the main thread to read back.
enum : uint32_t {
    kNewsServer = 1u << 0,  // the server's settings: its default sink may be another
    kNewsInputs = 1u << 1,  // sink inputs came, went or changed
    kNewsLost = 1u << 2,    // the connection to the server is gone
    kNewsGone = 1u << 3,    // the monitor's stream ended: its sink is gone
    kNewsMicGone = 1u << 4, // the mic's stream ended: its source is gone
};

uint64_t monotonicNs();
std::string failed(int error);

// One record stream: the sink's whole monitor, or one sink input's.
struct Recording {
    PulseSource* source = nullptr;
    pa_stream* stream = nullptr;
    std::string device;                 // the source it records: a sink's monitor, or the mic
    pa_sample_spec sampleFormat{};
    pa_channel_map map{};
    Part* part = nullptr;               // where its audio goes; none: the mixer
    uint32_t generation = 0;
    uint32_t gone = 0;                  // the news its end is
    uint32_t input = PA_INVALID_INDEX;  // the sink input it follows; none: all of its source
    bool placed = false;
    std::vector<float> held;  // its first stretch, until it is placed
    uint64_t frames = 0;      // frames since its first, holes included
    uint64_t firstNs = 0;     // when its first frame was heard, by the earliest arrival
    uint64_t arrivedNs = 0;   // its last fragment's arrival
    uint64_t position = 0;    // the mixer position of its next frame
};

// A sink input as last listed.
struct Input {
    uint32_t sink = PA_INVALID_INDEX;
    pid_t pid = 0;  // 0: it names none
    bool corked = false;
};

// The backend's source: its mainloop and connection, and what it records.
struct PulseSource : Source {
    Shared* shared = nullptr;
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    std::atomic<uint32_t> news{0};
    std::atomic<uint32_t> micNews{0};  // the mic's: the server's settings changed, its stream ended
    uint32_t generation = 0;
    bool built = false;
    // The sink being recorded.
    std::string sinkName, monitorName;
    uint32_t sinkIndex = PA_INVALID_INDEX;
    pa_sample_spec sampleFormat{};
    pa_channel_map map{};
    bool perInput = false;
    std::unique_ptr<Recording> whole;
    std::map<uint32_t, std::unique_ptr<Recording>> recordings;  // by sink input
    std::map<uint32_t, Input> inputs;                            // every sink input, by index
    // Per-input streams are mixed on the monotonic clock, from originNs.
    Mixer mixer;
    uint64_t originNs = 0;
    pa_time_event* timer = nullptr;
    std::vector<float> mixed;
    bool volumeSaid = false;
    std::chrono::steady_clock::time_point guardedAt;
};

// The server's answer to a question with one reply, and whether it came.
struct ServerAnswer {
    PulseSource* source = nullptr;
    bool done = false;
    std::string defaultSink, defaultSource;
};

// A source as the server lists it: its volume, format and channels.
struct VolumeAnswer {
    PulseSource* source = nullptr;
    bool found = false;
    pa_volume_t volume = PA_VOLUME_NORM;
    bool muted = false;
    pa_sample_spec sampleFormat{};
    pa_channel_map map{};
};

// A lock on the mainloop for as long as it lives.
struct Locked {
    explicit Locked(pa_threaded_mainloop* loop) : loop(loop) { LOOPWIRE_PULSE(pa_threaded_mainloop_lock)(loop); }
    ~Locked() { LOOPWIRE_PULSE(pa_threaded_mainloop_unlock)(loop); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    pa_threaded_mainloop* loop;
};

void note(PulseSource& source, uint32_t bits);
struct timeval inMicros(pa_usec_t micros);
void onHeartbeat(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* data);

// Waits, the lock held, until `done` says so or the context fails, for a
// bounded time; whether it is done. The callbacks signal, and a heartbeat.
template <typename Done>
bool waitFor(PulseSource& source, Done done) {
    const auto until = std::chrono::steady_clock::now() + kAnswerWithin;
    pa_mainloop_api* api = LOOPWIRE_PULSE(pa_threaded_mainloop_get_api)(source.loop);
    const struct timeval first = inMicros(100 * PA_USEC_PER_MSEC);
    pa_time_event* heartbeat = api->time_new(api, &first, onHeartbeat, source.loop);
    bool answered = true;
    while (!done()) {
        if (source.context == nullptr || !PA_CONTEXT_IS_GOOD(LOOPWIRE_PULSE(pa_context_get_state)(source.context)) ||
            std::chrono::steady_clock::now() >= until) {
            answered = false;
            break;
        }
        LOOPWIRE_PULSE(pa_threaded_mainloop_wait)(source.loop);
    }
    if (heartbeat != nullptr) api->time_free(heartbeat);
    return answered;
}

// Waits for an operation's end, with the bound; whether it ended.
bool finish(PulseSource& source, pa_operation* operation);
std::optional<ServerAnswer> serverDefaults(PulseSource& source);
std::optional<std::string> defaultSinkName(PulseSource& source);
void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* data);
// A connection to the server, which is never started on the user's behalf;
// the server's error when there is none.
std::optional<int> connect(PulseSource& source);
void disconnect(PulseSource& source);

void endRecording(Recording& recording);
std::optional<int> startRecording(PulseSource& source, Recording& recording);

}  // namespace pulse

extern const MicOps kPulseMicOps;

#endif
