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

// Where a click stands out in one channel: the frames whose sample is far
// from the one before it, one for each click.
inline std::vector<uint64_t> clicksIn(const std::vector<float>& one, uint64_t offset) {
    std::vector<uint64_t> at;
    for (size_t i = 1; i < one.size(); ++i) {
        if (std::fabs(one[i] - one[i - 1]) < 0.1f) continue;
        size_t best = i;
        for (size_t j = i; j < std::min(one.size(), i + 16); ++j) {
            if (std::fabs(one[j]) > std::fabs(one[best])) best = j;
        }
        at.push_back(offset + best);
        i += 64;
    }
    return at;
}

}  // namespace testing_support
