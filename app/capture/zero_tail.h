// The exact zeros that follow sound at the end of what a Linux source has
// handed on, held back until sound follows them, or until there are `limit`
// frames of them (then they are silence, and so is what follows, as it
// comes).
// When the default sink is switched, or a sink suspended, the sound goes
// away before the source hears of it: the old sink's monitor hands over
// zeros until then. Those are time lost, not silence, so a source that asks
// for a rebuild drops what it holds (the rebuild's gap then counts it); any
// other end releases it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "app/capture/capture.h"

struct ZeroTail {
    Shared* shared = nullptr;
    Part* part = nullptr;
    uint32_t generation = 0, channels = 0, rate = 0;
    size_t limit = 0;
    std::vector<float> zeros;  // what is released, at most `limit` frames at a time
    bool holding = false;        // the last frame handed on was sound, or zeros held after it
    uint64_t at = 0, airNs = 0;  // the first zero held: its position, when it was in the air
    size_t frames = 0;
    size_t firstPiece = 0;       // held after a jump: the fragment that came there
};

// Ready to hold for a part's stream of `generation`, at most `limitMs` of it
// (the one call that allocates).
void startZeroTail(ZeroTail& tail, Shared& shared, Part& part, uint32_t generation, uint32_t channels, uint32_t rate,
                   uint32_t limitMs);
// Hands on `frames` interleaved frames from position `at`, in the air at
// `airNs`, holding back the zeros at their end: real-time safe.
void handOnHoldingZeros(ZeroTail& tail, const float* samples, size_t frames, uint64_t airNs, uint64_t at);
void releaseZeroTail(ZeroTail& tail);
inline void dropZeroTail(ZeroTail& tail) {
    tail.frames = 0;
    tail.firstPiece = 0;
    tail.holding = false;
}
