// Streams that share one clock, each summed in at its own place on it: how a
// source that records several streams (PulseAudio's, one for each program
// let in) hands the core one stream.
#include <algorithm>

#include "app/capture/capture.h"
#include "app/capture/mixer.h"

void resetMixer(Mixer& mixer, uint32_t channels, size_t capacityFrames, uint64_t from) {
    mixer.channels = channels;
    mixer.capacity = capacityFrames;
    mixer.released = from;
    mixer.sums.assign(capacityFrames * channels, 0.0f);
    mixer.late = 0;
}

void mixIn(Mixer& mixer, uint64_t position, const float* samples, size_t frames) {
    for (size_t f = 0; f < frames; ++f) {
        const uint64_t at = position + f;
        // Audio for a stretch already handed on, or too far ahead to hold.
        if (at < mixer.released || at >= mixer.released + mixer.capacity) {
            ++mixer.late;
            continue;
        }
        float* frame = mixer.sums.data() + (at % mixer.capacity) * mixer.channels;
        for (uint32_t c = 0; c < mixer.channels; ++c) frame[c] += samples[f * mixer.channels + c];
    }
}

size_t mixOut(Mixer& mixer, uint64_t upTo, std::vector<float>& out) {
    out.clear();
    if (upTo <= mixer.released) return 0;
    const size_t frames = static_cast<size_t>(std::min<uint64_t>(upTo - mixer.released, mixer.capacity));
    out.resize(frames * mixer.channels);
    for (size_t f = 0; f < frames; ++f) {
        float* frame = mixer.sums.data() + ((mixer.released + f) % mixer.capacity) * mixer.channels;
        std::copy(frame, frame + mixer.channels, out.data() + f * mixer.channels);
        std::fill(frame, frame + mixer.channels, 0.0f);
    }
    mixer.released += frames;
    return frames;
}
