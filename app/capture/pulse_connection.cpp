// The libpulse backend's connection to the server, and the questions it
// asks it (pulse_source.h).
#include "app/capture/pulse_source.h"

#include <time.h>

namespace pulse {

uint64_t monotonicNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * kSecondNs + static_cast<uint64_t>(now.tv_nsec);
}

std::string failed(int error) { return "server failed (status " + std::to_string(error) + ")"; }

void note(PulseSource& source, uint32_t bits) {
    source.news.fetch_or(bits);
    wakeMain(*source.shared);
}

struct timeval inMicros(pa_usec_t micros) {
    struct timeval when {};
    LOOPWIRE_PULSE(pa_gettimeofday)(&when);
    LOOPWIRE_PULSE(pa_timeval_add)(&when, micros);
    return when;
}

// Wakes a wait every tenth of a second, so that it can look at the clock.
void onHeartbeat(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* data) {
    LOOPWIRE_PULSE(pa_threaded_mainloop_signal)(static_cast<pa_threaded_mainloop*>(data), 0);
    const struct timeval next = inMicros(100 * PA_USEC_PER_MSEC);
    api->time_restart(event, &next);
}

bool finish(PulseSource& source, pa_operation* operation) {
    if (operation == nullptr) return false;
    const bool done = waitFor(source, [&] { return LOOPWIRE_PULSE(pa_operation_get_state)(operation) != PA_OPERATION_RUNNING; });
    if (!done) LOOPWIRE_PULSE(pa_operation_cancel)(operation);
    LOOPWIRE_PULSE(pa_operation_unref)(operation);
    return done;
}

void onContextState(pa_context* context, void* data) {
    auto* source = static_cast<PulseSource*>(data);
    const pa_context_state_t state = LOOPWIRE_PULSE(pa_context_get_state)(context);
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) note(*source, kNewsLost);
    LOOPWIRE_PULSE(pa_threaded_mainloop_signal)(source->loop, 0);
}

void onSubscription(pa_context*, pa_subscription_event_type_t type, uint32_t, void* data) {
    auto* source = static_cast<PulseSource*>(data);
    const unsigned facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER) source->micNews.fetch_or(kNewsServer);
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER || facility == PA_SUBSCRIPTION_EVENT_SINK) note(*source, kNewsServer);
    if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT) note(*source, kNewsInputs);
}

void onServerInfo(pa_context*, const pa_server_info* info, void* data) {
    auto* answer = static_cast<ServerAnswer*>(data);
    if (info != nullptr && info->default_sink_name != nullptr) answer->defaultSink = info->default_sink_name;
    if (info != nullptr && info->default_source_name != nullptr) answer->defaultSource = info->default_source_name;
    answer->done = true;
    LOOPWIRE_PULSE(pa_threaded_mainloop_signal)(answer->source->loop, 0);
}

std::optional<ServerAnswer> serverDefaults(PulseSource& source) {
    ServerAnswer answer;
    answer.source = &source;
    if (!finish(source, LOOPWIRE_PULSE(pa_context_get_server_info)(source.context, onServerInfo, &answer))) return std::nullopt;
    return answer;
}

std::optional<std::string> defaultSinkName(PulseSource& source) {
    std::optional<ServerAnswer> answer = serverDefaults(source);
    if (!answer || answer->defaultSink.empty()) return std::nullopt;
    return answer->defaultSink;
}

void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* answer = static_cast<VolumeAnswer*>(data);
    if (eol == 0 && info != nullptr) {
        answer->found = true;
        answer->volume = LOOPWIRE_PULSE(pa_cvolume_max)(&info->volume);
        answer->muted = info->mute != 0;
        answer->sampleFormat = info->sample_spec;
        answer->map = info->channel_map;
    }
    LOOPWIRE_PULSE(pa_threaded_mainloop_signal)(answer->source->loop, 0);
}


void disconnect(PulseSource& source) {
    if (source.context == nullptr) return;
    LOOPWIRE_PULSE(pa_context_set_state_callback)(source.context, nullptr, nullptr);
    LOOPWIRE_PULSE(pa_context_set_subscribe_callback)(source.context, nullptr, nullptr);
    LOOPWIRE_PULSE(pa_context_disconnect)(source.context);
    LOOPWIRE_PULSE(pa_context_unref)(source.context);
    source.context = nullptr;
}

std::optional<int> connect(PulseSource& source) {
    if (source.context != nullptr && LOOPWIRE_PULSE(pa_context_get_state)(source.context) == PA_CONTEXT_READY) return std::nullopt;
    disconnect(source);
    source.context = LOOPWIRE_PULSE(pa_context_new)(LOOPWIRE_PULSE(pa_threaded_mainloop_get_api)(source.loop), "loopwire");
    if (source.context == nullptr) return PA_ERR_INTERNAL;
    LOOPWIRE_PULSE(pa_context_set_state_callback)(source.context, onContextState, &source);
    if (LOOPWIRE_PULSE(pa_context_connect)(source.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        const int error = LOOPWIRE_PULSE(pa_context_errno)(source.context);
        disconnect(source);
        return error;
    }
    pa_context* context = source.context;
    const bool ready = waitFor(source, [&] { return LOOPWIRE_PULSE(pa_context_get_state)(context) == PA_CONTEXT_READY; });
    if (!ready) {
        const int error = LOOPWIRE_PULSE(pa_context_errno)(source.context);
        disconnect(source);
        return error != PA_OK ? error : PA_ERR_TIMEOUT;
    }
    LOOPWIRE_PULSE(pa_context_set_subscribe_callback)(source.context, onSubscription, &source);
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK |
                                                          PA_SUBSCRIPTION_MASK_SINK_INPUT);
    finish(source, LOOPWIRE_PULSE(pa_context_subscribe)(source.context, mask, nullptr, nullptr));
    return std::nullopt;
}

}  // namespace pulse
