// The aligner alone, fed synthetic streams: a mic clock 100 ppm off the
// system's, at another rate, with time stamps that jitter as a real
// device's do. A click heard at a moment must come out at that moment's
// output frame, within 1 ms, after the drift has been taken up; and a
// mic that jumps (a rebuild) is placed afresh.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "app/capture/align.h"

namespace {

struct DriftCase {
    double micRate, ppm, jitterMs;
    uint32_t outputRate;
    int bufferFrames;
};

class AlignerDrift : public ::testing::TestWithParam<DriftCase> {};

// Clicks at 1 s, 60 s and 299 s of the host clock land at their frame.
TEST_P(AlignerDrift, PutsEachClickAtItsMoment) {
    const DriftCase& c = GetParam();
    std::shared_ptr<Aligner> aligner = makeAligner(c.outputRate);
    const double trueRate = c.micRate * (1 + c.ppm * 1e-6);  // mic samples a second of the host clock
    const std::vector<double> clicks = {1.0, 60.0, 299.0};
    std::mt19937 random(7);
    std::uniform_real_distribution<double> jitter(-c.jitterMs / 1000, c.jitterMs / 1000);
    std::vector<float> chunk(static_cast<size_t>(c.bufferFrames)), out;
    uint64_t sample = 0, taken = 0;
    while (static_cast<double>(sample) / trueRate < 300) {
        const double heard = static_cast<double>(sample) / trueRate;
        for (int i = 0; i < c.bufferFrames; ++i) {
            const double t = static_cast<double>(sample + static_cast<uint64_t>(i)) / trueRate;
            chunk[static_cast<size_t>(i)] = 0;
            for (double click : clicks) {
                if (t <= click && click < t + 1 / trueRate) chunk[static_cast<size_t>(i)] = 1;
            }
        }
        alignMic(*aligner, chunk.data(), chunk.size(), static_cast<uint32_t>(c.micRate), (heard + jitter(random)) * c.outputRate);
        sample += static_cast<uint64_t>(c.bufferFrames);
        const uint64_t ready = micReadyUpTo(*aligner);
        if (ready > taken) {
            std::vector<float> part(static_cast<size_t>(ready - taken));
            takeMic(*aligner, taken, part.size(), part.data());
            out.insert(out.end(), part.begin(), part.end());
            taken = ready;
        }
    }
    for (double click : clicks) {
        const auto expected = static_cast<size_t>(click * c.outputRate);
        const size_t window = c.outputRate / 20;  // 50 ms either side
        ASSERT_LT(expected + window, out.size());
        size_t best = expected - window;
        for (size_t i = expected - window; i < expected + window; ++i) {
            if (std::fabs(out[i]) > std::fabs(out[best])) best = i;
        }
        EXPECT_NEAR(static_cast<double>(best), static_cast<double>(expected), c.outputRate / 1000.0) << "the click at " << click << " s";
        EXPECT_GT(std::fabs(out[best]), 0.2f);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, AlignerDrift,
    ::testing::Values(DriftCase{44100, 100, 0, 16000, 512}, DriftCase{44100, -100, 0.5, 16000, 512},
                      DriftCase{48000, 100, 0.5, 48000, 480}, DriftCase{16000, -100, 1, 48000, 256},
                      DriftCase{24000, 100, 0.5, 16000, 2048}),
    [](const auto& info) {
        const DriftCase& c = info.param;
        return "mic_at_" + std::to_string(static_cast<int>(c.micRate)) + (c.ppm > 0 ? "_fast" : "_slow") + "_jitter_" +
               std::to_string(static_cast<int>(c.jitterMs * 10)) + "_tenths_ms_out_at_" + std::to_string(c.outputRate);
    });

// A mic whose time stamps jump by a second (a rebuild, a stall) is placed
// afresh: what it hears after the jump lands at the jump's far side, and
// the frames between are silence.
TEST(AlignerJump, PlacesAMicThatJumpsAfresh) {
    std::shared_ptr<Aligner> aligner = makeAligner(16000);
    std::vector<float> ones(441, 1.0f);
    for (int i = 0; i < 100; ++i) alignMic(*aligner, ones.data(), ones.size(), 44100, i * 160.0);  // 1 s
    for (int i = 0; i < 100; ++i) alignMic(*aligner, ones.data(), ones.size(), 44100, 32000 + i * 160.0);
    std::vector<float> out(48000);
    takeMic(*aligner, 0, out.size(), out.data());
    EXPECT_NEAR(out[8000], 1.0f, 0.01f);
    EXPECT_EQ(out[20000], 0.0f) << "silence while the mic was away";
    EXPECT_NEAR(out[40000], 1.0f, 0.01f);
}

}  // namespace
