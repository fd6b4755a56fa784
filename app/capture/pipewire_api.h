// libpipewire, loaded when the tool runs (dlopen), as libpulse is
// (pulse_api.h): one list names every libpipewire function the tool calls,
// and makes the table that dlsym fills; every call goes through
// LOOPWIRE_PW(name). Built with LOOPWIRE_LINK_AUDIO_LIBRARIES, the table
// points at libpipewire linked as usual.
//
// The tool is built against PipeWire 0.3.65 and runs on 0.3.48 and later.
// The functions of the first list are all in 0.3.48, and the table is
// loaded only when every one is there. Those of the second came later
// (pw_stream_get_time_n: 0.3.50); each may be absent, and its entry is then
// nullptr. LOOPWIRE_PIPEWIRE_API=0.3.48 in the environment loads the table
// as a 0.3.48 library would fill it, the later ones absent.
#pragma once

#include <pipewire/pipewire.h>

#define LOOPWIRE_PW_API(X) \
    X(pw_context_connect) \
    X(pw_context_destroy) \
    X(pw_context_new) \
    X(pw_core_disconnect) \
    X(pw_init) \
    X(pw_properties_free) \
    X(pw_properties_new) \
    X(pw_properties_set) \
    X(pw_proxy_add_listener) \
    X(pw_proxy_destroy) \
    X(pw_stream_add_listener) \
    X(pw_stream_connect) \
    X(pw_stream_dequeue_buffer) \
    X(pw_stream_destroy) \
    X(pw_stream_disconnect) \
    X(pw_stream_get_node_id) \
    X(pw_stream_get_time) \
    X(pw_stream_new) \
    X(pw_stream_queue_buffer) \
    X(pw_thread_loop_destroy) \
    X(pw_thread_loop_get_loop) \
    X(pw_thread_loop_lock) \
    X(pw_thread_loop_new) \
    X(pw_thread_loop_signal) \
    X(pw_thread_loop_start) \
    X(pw_thread_loop_stop) \
    X(pw_thread_loop_timed_wait) \
    X(pw_thread_loop_unlock) \
    /* the list ends here */

// Added after 0.3.48: looked up one by one, and may be absent.
#define LOOPWIRE_PW_NEWER_API(X) \
    X(pw_stream_get_time_n) /* 0.3.50 */ \
    /* the list ends here */

// pw_stream_get_time is deprecated since 0.3.50, and is what an older
// library has.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
struct PipeWireApi {
#define LOOPWIRE_PW_MEMBER(name) decltype(&::name) name = nullptr;
    LOOPWIRE_PW_API(LOOPWIRE_PW_MEMBER)
    LOOPWIRE_PW_NEWER_API(LOOPWIRE_PW_MEMBER)
#undef LOOPWIRE_PW_MEMBER
};
#pragma GCC diagnostic pop

// The table, loaded at the first call; nullptr when libpipewire-0.3.so.0
// cannot be loaded or lacks one of the first list's functions.
const PipeWireApi* pipewireApi();

#define LOOPWIRE_PW(name) (pipewireApi()->name)
