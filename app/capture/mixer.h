// A source's mixer (mixer.cpp): several streams on one clock, mixed on the
// source's own thread before they reach the ring.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Streams on one clock, each summed in at its own position (in frames of
// that clock), then handed on in order (mixer.cpp). A source with several
// streams mixes them so, on its own thread.
struct Mixer {
    uint32_t channels = 0;
    size_t capacity = 0;     // frames it holds ahead of what was handed on
    uint64_t released = 0;   // the position of the next frame to hand on
    std::vector<float> sums;
    uint64_t late = 0;       // frames that came for a stretch already handed on
};
void resetMixer(Mixer& mixer, uint32_t channels, size_t capacityFrames, uint64_t from);
void mixIn(Mixer& mixer, uint64_t position, const float* samples, size_t frames);
// Hands on the frames before `upTo`, interleaved, into `out`; how many.
size_t mixOut(Mixer& mixer, uint64_t upTo, std::vector<float>& out);
