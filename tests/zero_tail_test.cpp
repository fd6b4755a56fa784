// The zeros a Linux source holds back at the end of what it handed on, as
// the writer then finds them in the part's ring: where each chunk starts,
// how long it is, whether it is sound. Nothing may be lost or moved, and a
// jump in the stream must meet the writer as the fragment that came there,
// which is what it weighs a jump against.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "app/capture/zero_tail.h"

namespace {

constexpr uint32_t kRate = 48000;
constexpr size_t kFragment = 480;  // 10 ms

// One step of a source: a fragment (`sound` frames of sound, then zeros),
// a jump of `jump` frames in its count before the next, or a drop.
struct Step {
    size_t sound = 0;
    size_t jump = 0;
    bool drop = false;
};
Step sound() { return {kFragment}; }
Step zeros() { return {0}; }
Step soundFor(size_t frames) { return {frames}; }
Step jumpOf(size_t frames) { return {0, frames}; }
Step drop() { return {0, 0, true}; }

struct Chunk {
    uint64_t at;
    uint32_t frames;
    bool sound;
    bool operator==(const Chunk& other) const { return at == other.at && frames == other.frames && sound == other.sound; }
};

std::string describe(const std::vector<Chunk>& chunks) {
    std::string text;
    for (const Chunk& c : chunks) text += " (" + std::to_string(c.at) + ", " + std::to_string(c.frames) + (c.sound ? ", sound)" : ", zeros)");
    return text;
}

struct TailCase {
    const char* name;
    std::vector<Step> steps;
    std::vector<Chunk> chunks;
};

class ZeroTails : public ::testing::TestWithParam<TailCase> {};

TEST_P(ZeroTails, HandOnWhatCameWhereItWas) {
    Shared shared;
    Part& part = shared.system;
    part.ring.bytes.resize(1 << 20);
    part.sourceRate = kRate;
    ZeroTail tail;
    startZeroTail(tail, shared, part, 1, 1, kRate, 200);
    uint64_t at = 0;
    std::vector<float> fragment(kFragment);
    for (const Step& step : GetParam().steps) {
        if (step.drop) {
            dropZeroTail(tail);
        } else if (step.jump > 0) {
            at += step.jump;
        } else {
            std::fill(fragment.begin(), fragment.end(), 0.0f);
            std::fill(fragment.begin(), fragment.begin() + static_cast<std::ptrdiff_t>(step.sound), 0.5f);
            handOnHoldingZeros(tail, fragment.data(), kFragment, 1000000000ull + at * 1000000000ull / kRate, at);
            at += kFragment;
        }
    }
    std::vector<Chunk> found;
    for (size_t read = 0; read < part.ring.head.load();) {
        ChunkHeader header;
        std::memcpy(&header, part.ring.bytes.data() + read, sizeof header);
        std::vector<float> samples(header.frames);
        std::memcpy(samples.data(), part.ring.bytes.data() + read + sizeof header, samples.size() * sizeof(float));
        read += sizeof header + samples.size() * sizeof(float);
        found.push_back({header.sampleTime, header.frames, samples.front() != 0.0f});
        // Each chunk's time in the air is its position's.
        EXPECT_EQ(header.hostNs, 1000000000ull + header.sampleTime * 1000000000ull / kRate);
        // A chunk that starts with zeros is zeros throughout.
        if (!found.back().sound) {
            EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](float v) { return v == 0.0f; }));
        }
    }
    EXPECT_EQ(found, GetParam().chunks) << describe(found);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ZeroTails,
    ::testing::Values(
        TailCase{"ZerosAfterSoundWaitForTheSoundThatFollows",
                 {sound(), zeros(), zeros(), sound()},
                 {{0, 480, true}, {480, 960, false}, {1440, 480, true}}},
        TailCase{"ADropTakesTheZerosAfterSound", {sound(), zeros(), zeros(), drop()}, {{0, 480, true}}},
        TailCase{"SilenceFromTheStartGoesAsItComes", {zeros(), zeros()}, {{0, 480, false}, {480, 480, false}}},
        TailCase{"ALongSilenceGoesAtTheLimitAndThenAsItComes",
                 [] {
                     std::vector<Step> steps{sound()};
                     steps.insert(steps.end(), 21, zeros());
                     return steps;
                 }(),
                 {{0, 480, true}, {480, 9600, false}, {10080, 480, false}}},
        TailCase{"SoundThatEndsInsideAFragment",
                 {soundFor(100), sound()},
                 {{0, 100, true}, {100, 380, false}, {480, 480, true}}},
        TailCase{"AfterAJumpTheFirstChunkIsTheFragmentThatCameThere",
                 {sound(), zeros(), jumpOf(240), zeros(), zeros(), sound()},
                 {{0, 480, true}, {480, 480, false}, {1200, 480, false}, {1680, 480, false}, {2160, 480, true}}},
        TailCase{"AFragmentWithSoundAfterAJumpGoesWhole",
                 {sound(), zeros(), jumpOf(240), soundFor(100), zeros(), sound()},
                 {{0, 480, true}, {480, 480, false}, {1200, 480, true}, {1680, 480, false}, {2160, 480, true}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
