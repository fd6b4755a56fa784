// Worlds with microphones for capture --mic: a mic device, the speakers
// playing beside the world's inputs, one channel of a stream, and the
// clicks in it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/capture_run.h"

namespace testing_support {

inline Json mic(uint32_t id, double rate, std::optional<double> tone, double ppm = 0, int channels = 1) {
    Json device = {{"id", id}, {"uid", "Mic" + std::to_string(id)}, {"name", "Mic " + std::to_string(id)},
                   {"input", {channels}}, {"rate", rate}, {"clockPpm", ppm}};
    if (tone) device["inputTone"] = {{"tone", *tone}, {"dbfs", -20}};
    return device;
}

// The speakers play 440 Hz at -12 dBFS; the mics are the world's inputs, the
// first the default.
inline Json withMics(const std::vector<Json>& mics) {
    Json world = playing({tone(501, 1, 440, -12)});
    for (const Json& m : mics) world["devices"].push_back(m);
    if (!mics.empty()) world["defaultInput"] = mics.front()["id"];
    return world;
}

// One channel of interleaved samples.
inline std::vector<float> channel(const std::vector<float>& samples, int channels, int which) {
    std::vector<float> one;
    for (size_t i = static_cast<size_t>(which); i < samples.size(); i += static_cast<size_t>(channels)) one.push_back(samples[i]);
    return one;
}

// Where a click stands out in one channel that comes in pieces (a stream
// read as it comes): the frames whose sample is far from the one before
// it, one for each click, searched across the pieces' ends as if they were
// one. The last samples of a piece wait for the next, which a click's
// loudest sample may be in.
struct ClickFinder {
    std::vector<float> held;  // what is still to be searched, and the sample before it
    uint64_t heldAt = 0;      // the frame of held's first
    size_t next = 1;          // held's next sample to look at
    std::vector<uint64_t> at;
};

inline void findClicks(ClickFinder& finder, const std::vector<float>& piece, bool last = false) {
    constexpr size_t kLoudestWithin = 16, kOnePerClick = 64;
    std::vector<float>& held = finder.held;
    held.insert(held.end(), piece.begin(), piece.end());
    const size_t upTo = last ? held.size() : (held.size() > kLoudestWithin ? held.size() - kLoudestWithin : 0);
    size_t i = finder.next;
    for (; i < upTo; ++i) {
        if (std::fabs(held[i] - held[i - 1]) < 0.1f) continue;
        size_t best = i;
        for (size_t j = i; j < std::min(held.size(), i + kLoudestWithin); ++j) {
            if (std::fabs(held[j]) > std::fabs(held[best])) best = j;
        }
        finder.at.push_back(finder.heldAt + best);
        i += kOnePerClick;
    }
    // Keep the sample before the next one to look at, and what follows.
    const size_t drop = std::min(i - 1, held.size());
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(drop));
    finder.heldAt += drop;
    finder.next = i - drop;
}

// The clicks in one channel, whole.
inline std::vector<uint64_t> clicksIn(const std::vector<float>& one, uint64_t offset) {
    ClickFinder finder;
    finder.heldAt = offset;
    findClicks(finder, one, true);
    return finder.at;
}

}  // namespace testing_support
