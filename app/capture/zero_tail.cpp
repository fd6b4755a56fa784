#include "app/capture/zero_tail.h"

#include <algorithm>

void startZeroTail(ZeroTail& tail, Shared& shared, Part& part, uint32_t generation, uint32_t channels, uint32_t rate,
                   uint32_t limitMs) {
    tail.shared = &shared;
    tail.part = &part;
    tail.generation = generation;
    tail.channels = channels;
    tail.rate = rate;
    tail.limit = static_cast<size_t>(rate) * limitMs / 1000;
    tail.zeros.assign(tail.limit * channels, 0.0f);
    tail.frames = 0;
    tail.firstPiece = 0;
    tail.holding = false;
}

namespace {

void deliver(ZeroTail& tail, const float* samples, size_t frames, uint64_t airNs, uint64_t at) {
    const float* planes[1] = {samples};
    deliverFrames(*tail.shared, *tail.part, tail.generation, planes, &tail.channels, 1, frames, airNs, at);
}

}  // namespace

void releaseZeroTail(ZeroTail& tail) {
    tail.holding = false;
    if (tail.frames == 0) return;
    // After a jump the writer weighs it against the first chunk, which is
    // the fragment that came there, as it would be without the hold.
    const size_t first = tail.firstPiece > 0 && tail.firstPiece < tail.frames ? tail.firstPiece : tail.frames;
    deliver(tail, tail.zeros.data(), first, tail.airNs, tail.at);
    if (first < tail.frames) {
        deliver(tail, tail.zeros.data(), tail.frames - first, tail.airNs + first * 1000000000ull / tail.rate, tail.at + first);
    }
    tail.frames = 0;
    tail.firstPiece = 0;
}

void handOnHoldingZeros(ZeroTail& tail, const float* samples, size_t frames, uint64_t airNs, uint64_t at) {
    if (tail.limit == 0) {
        deliver(tail, samples, frames, airNs, at);
        return;
    }
    const uint32_t channels = tail.channels;
    size_t last = frames * channels;  // one past the last sample that is not zero
    while (last > 0 && samples[last - 1] == 0.0f) --last;
    const size_t sounding = (last + channels - 1) / channels;
    // What does not follow on from the zeros held (a hole, a new driver)
    // sends them where they were, and the holding goes on. The fragment
    // that comes there goes whole, now or as the first of what is held.
    if (tail.holding && at != tail.at + tail.frames) {
        releaseZeroTail(tail);
        tail.holding = true;
        if (sounding > 0) {
            deliver(tail, samples, frames, airNs, at);
            tail.at = at + frames;
            tail.airNs = airNs + frames * 1000000000ull / tail.rate;
            return;
        }
        tail.at = at;
        tail.airNs = airNs;
        tail.firstPiece = frames;
    }
    if (sounding > 0) {
        releaseZeroTail(tail);
        deliver(tail, samples, sounding, airNs, at);
        tail.holding = true;
        tail.at = at + sounding;
        tail.airNs = airNs + sounding * 1000000000ull / tail.rate;
    } else if (!tail.holding) {
        deliver(tail, samples, frames, airNs, at);  // a silence, as long as it lasts
        return;
    }
    // The zeros after sound, held up to the limit; what is beyond it is
    // silence.
    const size_t zeros = frames - sounding;
    const size_t taken = std::min(zeros, tail.limit - tail.frames);
    tail.frames += taken;
    if (tail.frames == tail.limit) releaseZeroTail(tail);
    if (taken < zeros) {
        const size_t from = sounding + taken;
        deliver(tail, samples + from * channels, frames - from, airNs + from * 1000000000ull / tail.rate, at + from);
    }
}
