// libpulse, loaded when the tool runs (dlopen), so that one Linux binary
// runs on a desktop with PulseAudio, with PipeWire, or with neither: one
// list names every libpulse function the tool calls, and makes the table
// that dlsym fills; every call goes through LOOPWIRE_PULSE(name). Built with
// LOOPWIRE_LINK_AUDIO_LIBRARIES, the table points at libpulse linked as usual.
#pragma once

#include <pulse/pulseaudio.h>

#define LOOPWIRE_PULSE_API(X) \
    X(pa_context_connect) \
    X(pa_context_disconnect) \
    X(pa_context_errno) \
    X(pa_context_get_server_info) \
    X(pa_context_get_sink_info_by_name) \
    X(pa_context_get_sink_input_info_list) \
    X(pa_context_get_source_info_by_name) \
    X(pa_context_get_state) \
    X(pa_context_new) \
    X(pa_context_rttime_new) \
    X(pa_context_rttime_restart) \
    X(pa_context_set_state_callback) \
    X(pa_context_set_subscribe_callback) \
    X(pa_context_subscribe) \
    X(pa_context_suspend_sink_by_index) \
    X(pa_context_unref) \
    X(pa_cvolume_max) \
    X(pa_gettimeofday) \
    X(pa_operation_cancel) \
    X(pa_operation_get_state) \
    X(pa_operation_unref) \
    X(pa_proplist_gets) \
    X(pa_rtclock_now) \
    X(pa_stream_connect_record) \
    X(pa_stream_disconnect) \
    X(pa_stream_drop) \
    X(pa_stream_get_latency) \
    X(pa_stream_get_state) \
    X(pa_stream_is_suspended) \
    X(pa_stream_new) \
    X(pa_stream_peek) \
    X(pa_stream_set_monitor_stream) \
    X(pa_stream_set_read_callback) \
    X(pa_stream_set_state_callback) \
    X(pa_stream_set_suspended_callback) \
    X(pa_stream_unref) \
    X(pa_threaded_mainloop_free) \
    X(pa_threaded_mainloop_get_api) \
    X(pa_threaded_mainloop_lock) \
    X(pa_threaded_mainloop_new) \
    X(pa_threaded_mainloop_signal) \
    X(pa_threaded_mainloop_start) \
    X(pa_threaded_mainloop_stop) \
    X(pa_threaded_mainloop_unlock) \
    X(pa_threaded_mainloop_wait) \
    X(pa_timeval_add) \
    X(pa_usec_to_bytes) \
    /* the list ends here */

struct PulseApi {
#define LOOPWIRE_PULSE_MEMBER(name) decltype(&::name) name = nullptr;
    LOOPWIRE_PULSE_API(LOOPWIRE_PULSE_MEMBER)
#undef LOOPWIRE_PULSE_MEMBER
};

// The table, loaded at the first call; nullptr when libpulse.so.0 cannot be
// loaded or lacks one of the functions.
const PulseApi* pulseApi();

#define LOOPWIRE_PULSE(name) (pulseApi()->name)
