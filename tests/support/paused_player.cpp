// A player that is paused: a playback stream on the default sink, 48 kHz
// stereo float, connected corked and never started, as a media player's
// stream is while its user has paused it. It runs until it is killed.
#include <pulse/pulseaudio.h>

#include <cstdio>

namespace {

void onContextState(pa_context* context, void* data) {
    auto* mainloop = static_cast<pa_mainloop*>(data);
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) pa_mainloop_quit(mainloop, 1);
    if (state != PA_CONTEXT_READY) return;
    const pa_sample_spec format = {PA_SAMPLE_FLOAT32LE, 48000, 2};
    pa_stream* stream = pa_stream_new(context, "paused", &format, nullptr);
    if (stream == nullptr || pa_stream_connect_playback(stream, nullptr, nullptr, PA_STREAM_START_CORKED, nullptr, nullptr) < 0) {
        pa_mainloop_quit(mainloop, 1);
    }
}

}  // namespace

int main() {
    pa_mainloop* mainloop = pa_mainloop_new();
    pa_context* context = pa_context_new(pa_mainloop_get_api(mainloop), "paused player");
    pa_context_set_state_callback(context, onContextState, mainloop);
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
        std::fprintf(stderr, "paused player: no server\n");
        return 1;
    }
    int status = 0;
    pa_mainloop_run(mainloop, &status);
    return status;
}
