// The PulseAudio backend's connection (pulse_connection.h): the mainloop,
// the context, its notifications, and the questions asked with a bound.
#include "app/capture/pulse_connection.h"

#include <time.h>

#include <chrono>

namespace {

// Keeps one context to the sound server on libpulse's threaded mainloop and turns its asynchronous
// questions into bounded waits. A question puts an Answer on the caller's stack and hands its
// operation to finish, which sleeps in waitFor until a callback on the mainloop's thread has
// filled the answer and signalled. Notifications go another way: callbacks set bits in news or
// micNews for the main thread to take later. openConnection comes first, then connect, then the
// questions, with the lock held from connect on; closeConnection takes the lock itself.
constexpr std::chrono::seconds kAnswerWithin{5};

// A libpulse time event wants a moment on the wall clock, not a length, so the length is added to
// the present time.
struct timeval inMicros(pa_usec_t micros) {
    struct timeval when {};
    LOOPWIRE_PULSE(pa_gettimeofday)(&when);
    LOOPWIRE_PULSE(pa_timeval_add)(&when, micros);
    return when;
}

// Wakes a wait every tenth of a second, so that it can look at the clock.
void onHeartbeat(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* data) {
    LOOPWIRE_PULSE(pa_threaded_mainloop_signal)(static_cast<pa_threaded_mainloop*>(data), 0);
    // A time event fires once, so it is set anew here; otherwise a wait could sleep past its bound
    // after the first wake.
    const struct timeval next = inMicros(100 * PA_USEC_PER_MSEC);
    api->time_restart(event, &next);
}

void onContextState(pa_context* context, void* data) {
    auto* connection = static_cast<PulseConnection*>(data);
    const pa_context_state_t state = LOOPWIRE_PULSE(pa_context_get_state)(context);
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) note(*connection, connection->news, kNewsLost);
    LOOPWIRE_PULSE(pa_threaded_mainloop_signal)(connection->loop, 0);
}

void onSubscription(pa_context*, pa_subscription_event_type_t type, uint32_t, void* data) {
    auto* connection = static_cast<PulseConnection*>(data);
    const unsigned facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    // The mic's bit needs no wake of its own: the same event goes on to note below, which wakes
    // the main thread.
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER) connection->micNews.fetch_or(kNewsServer);
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER || facility == PA_SUBSCRIPTION_EVENT_SINK) {
        note(*connection, connection->news, kNewsServer);
    }
    if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT) note(*connection, connection->news, kNewsInputs);
}

// The server's answer to a question, and whether it came.
template <typename Value>
struct Answer {
    PulseConnection* connection = nullptr;
    std::optional<Value> value;
};

void onServerInfo(pa_context*, const pa_server_info* info, void* data) {
    auto* answer = static_cast<Answer<ServerDefaults>*>(data);
    ServerDefaults defaults;
    // A null info or name leaves that name empty, and the answer still counts as given; callers
    // take an empty name as no default.
    if (info != nullptr && info->default_sink_name != nullptr) defaults.sink = info->default_sink_name;
    if (info != nullptr && info->default_source_name != nullptr) defaults.source = info->default_source_name;
    answer->value = defaults;
    LOOPWIRE_PULSE(pa_threaded_mainloop_signal)(answer->connection->loop, 0);
}

void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* answer = static_cast<Answer<DeviceInfo>*>(data);
    // libpulse calls once for the sink with eol 0, then once more with eol nonzero to end the list
    // or report an error. An unknown name brings only the second call, so the value stays empty.
    if (eol == 0 && info != nullptr) {
        DeviceInfo device;
        device.index = info->index;
        device.sampleFormat = info->sample_spec;
        device.map = info->channel_map;
        device.monitor = info->monitor_source_name != nullptr ? info->monitor_source_name : "";
        device.latency = info->latency;
        device.suspended = info->state == PA_SINK_SUSPENDED;
        answer->value = device;
    }
    LOOPWIRE_PULSE(pa_threaded_mainloop_signal)(answer->connection->loop, 0);
}

void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* answer = static_cast<Answer<DeviceInfo>*>(data);
    if (eol == 0 && info != nullptr) {
        DeviceInfo device;
        device.index = info->index;
        device.sampleFormat = info->sample_spec;
        device.map = info->channel_map;
        // The loudest channel stands for the whole source: channels at 50% and 100% give 100%.
        device.volume = LOOPWIRE_PULSE(pa_cvolume_max)(&info->volume);
        device.muted = info->mute != 0;
        device.latency = info->latency;
        device.suspended = info->state == PA_SOURCE_SUSPENDED;
        answer->value = device;
    }
    LOOPWIRE_PULSE(pa_threaded_mainloop_signal)(answer->connection->loop, 0);
}

}  // namespace

uint64_t monotonicNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Widened before the multiplication: 2 s and 5 ns give 2000000005.
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

std::string failed(int error) { return "server failed (status " + std::to_string(error) + ")"; }

void note(PulseConnection& connection, std::atomic<uint32_t>& news, uint32_t bits) {
    // The bits go in before the wake, so that the main thread finds them when it looks; or-ing
    // keeps those it has not yet taken.
    news.fetch_or(bits);
    wakeMain(*connection.shared);
}

void openConnection(PulseConnection& connection, Shared& shared) {
    connection.shared = &shared;
    connection.loop = LOOPWIRE_PULSE(pa_threaded_mainloop_new)();
    // A null loop is how callers see the failure, so a mainloop whose thread did not start is
    // freed and forgotten.
    if (connection.loop != nullptr && LOOPWIRE_PULSE(pa_threaded_mainloop_start)(connection.loop) < 0) {
        LOOPWIRE_PULSE(pa_threaded_mainloop_free)(connection.loop);
        connection.loop = nullptr;
    }
}

void closeConnection(PulseConnection& connection) {
    if (connection.loop == nullptr) return;
    {
        // The lock covers only the disconnect: pa_threaded_mainloop_stop waits for the mainloop's
        // thread, which needs the lock to finish, so stopping inside this block would deadlock.
        Locked lock(connection.loop);
        disconnect(connection);
    }
    LOOPWIRE_PULSE(pa_threaded_mainloop_stop)(connection.loop);
    LOOPWIRE_PULSE(pa_threaded_mainloop_free)(connection.loop);
    connection.loop = nullptr;
}

bool isReady(const PulseConnection& connection) {
    return connection.context != nullptr && LOOPWIRE_PULSE(pa_context_get_state)(connection.context) == PA_CONTEXT_READY;
}

bool waitFor(PulseConnection& connection, const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + kAnswerWithin;
    pa_mainloop_api* api = LOOPWIRE_PULSE(pa_threaded_mainloop_get_api)(connection.loop);
    const struct timeval first = inMicros(100 * PA_USEC_PER_MSEC);
    pa_time_event* heartbeat = api->time_new(api, &first, onHeartbeat, connection.loop);
    bool answered = true;
    // The condition is tested before the context and the clock, so an answer that came at the last
    // moment still counts.
    while (!done()) {
        if (connection.context == nullptr || !PA_CONTEXT_IS_GOOD(LOOPWIRE_PULSE(pa_context_get_state)(connection.context)) ||
            std::chrono::steady_clock::now() >= until) {
            answered = false;
            break;
        }
        // Gives up the lock while it sleeps, which lets the callbacks run, and holds it again on
        // return. The wake may be only the heartbeat, so the loop tests again.
        LOOPWIRE_PULSE(pa_threaded_mainloop_wait)(connection.loop);
    }
    if (heartbeat != nullptr) api->time_free(heartbeat);
    return answered;
}

void onDone(pa_context*, int, void* data) {
    LOOPWIRE_PULSE(pa_threaded_mainloop_signal)(static_cast<PulseConnection*>(data)->loop, 0);
}

bool finish(PulseConnection& connection, pa_operation* operation) {
    if (operation == nullptr) return false;
    // An operation that libpulse cancelled, as when the context fails, is no longer running
    // either, so true does not promise an answer.
    const bool done =
        waitFor(connection, [&] { return LOOPWIRE_PULSE(pa_operation_get_state)(operation) != PA_OPERATION_RUNNING; });
    // The callback may write to an Answer on the caller's stack; cancelling keeps a late reply
    // from reaching it after the caller has returned.
    if (!done) LOOPWIRE_PULSE(pa_operation_cancel)(operation);
    LOOPWIRE_PULSE(pa_operation_unref)(operation);
    return done;
}

void disconnect(PulseConnection& connection) {
    if (connection.context == nullptr) return;
    // The callbacks come off first, because disconnecting changes the context's state and would
    // report kNewsLost for a deliberate end.
    LOOPWIRE_PULSE(pa_context_set_state_callback)(connection.context, nullptr, nullptr);
    LOOPWIRE_PULSE(pa_context_set_subscribe_callback)(connection.context, nullptr, nullptr);
    LOOPWIRE_PULSE(pa_context_disconnect)(connection.context);
    LOOPWIRE_PULSE(pa_context_unref)(connection.context);
    connection.context = nullptr;
}

std::optional<int> connect(PulseConnection& connection) {
    // The system part and the mic both call this when they build; whichever comes second finds the
    // context ready and shares it.
    if (isReady(connection)) return std::nullopt;
    disconnect(connection);
    connection.context = LOOPWIRE_PULSE(pa_context_new)(LOOPWIRE_PULSE(pa_threaded_mainloop_get_api)(connection.loop), "loopwire");
    if (connection.context == nullptr) return PA_ERR_INTERNAL;
    LOOPWIRE_PULSE(pa_context_set_state_callback)(connection.context, onContextState, &connection);
    if (LOOPWIRE_PULSE(pa_context_connect)(connection.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        const int error = LOOPWIRE_PULSE(pa_context_errno)(connection.context);
        disconnect(connection);
        return error;
    }
    if (!waitFor(connection, [&] { return isReady(connection); })) {
        const int error = LOOPWIRE_PULSE(pa_context_errno)(connection.context);
        disconnect(connection);
        // A wait that ran out leaves the context at PA_OK, so a timeout is reported in its place.
        return error != PA_OK ? error : PA_ERR_TIMEOUT;
    }
    LOOPWIRE_PULSE(pa_context_set_subscribe_callback)(connection.context, onSubscription, &connection);
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK |
                                                          PA_SUBSCRIPTION_MASK_SINK_INPUT);
    // The outcome is not looked at: the system part and the mic also ask on a timer, so the
    // connection serves without notices.
    finish(connection, LOOPWIRE_PULSE(pa_context_subscribe)(connection.context, mask, onDone, &connection));
    return std::nullopt;
}

std::optional<ServerDefaults> serverDefaults(PulseConnection& connection) {
    Answer<ServerDefaults> answer;
    answer.connection = &connection;
    if (!finish(connection, LOOPWIRE_PULSE(pa_context_get_server_info)(connection.context, onServerInfo, &answer))) {
        return std::nullopt;
    }
    return answer.value;
}

std::optional<DeviceInfo> sinkInfo(PulseConnection& connection, const std::string& name) {
    Answer<DeviceInfo> answer;
    answer.connection = &connection;
    pa_operation* asked = LOOPWIRE_PULSE(pa_context_get_sink_info_by_name)(connection.context, name.c_str(), onSinkInfo, &answer);
    if (!finish(connection, asked)) return std::nullopt;
    return answer.value;
}

std::optional<DeviceInfo> sourceInfo(PulseConnection& connection, const std::string& name) {
    Answer<DeviceInfo> answer;
    answer.connection = &connection;
    pa_operation* asked =
        LOOPWIRE_PULSE(pa_context_get_source_info_by_name)(connection.context, name.c_str(), onSourceInfo, &answer);
    if (!finish(connection, asked)) return std::nullopt;
    return answer.value;
}
