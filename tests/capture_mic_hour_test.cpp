// capture --mic over an hour of audio: a sound heard by both parts lands in
// both within a millisecond after an hour as at the start. A minute of the
// wall clock at sixty times speed, alone on the machine: the test labelled
// long, which the README's command leaves out and CI runs.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "support/capture_run.h"
#include "support/mic_worlds.h"

namespace {

using namespace testing_support;

// A click heard by both at the same moment lands in both parts within 1 ms,
// near the start and after an hour, with a mic clock 100 ppm fast and its
// rate another; the hour passes at sixty times speed, the stream read as it
// comes, only the clicks kept. The first click comes 10 s into the audio
// clock, 170 ms of the wall clock, after both parts have started even in a
// sanitizer build.
TEST(CaptureMicClicks, LandInBothPartsWithinAMillisecondAfterAnHour) {
    Json world = withMics({mic(43, 44100, 100, 100)});  // a low hum, so that it is no exact zeros
    world["playing"] = Json::array();
    world["clicksAtMs"] = {10000, 3600000};
    world["devices"][0]["ioBufferFrames"] = 2048;
    world["devices"][1]["ioBufferFrames"] = 2048;
    World w(world);
    const uint32_t rate = 16000;
    Capture c = startCapture(w, {"--mic", "--channels", "1", "--rate", std::to_string(rate), "--duration", "3601"}, 60);
    ClickFinder system, inMic;
    uint64_t frames = 0;
    std::string carry;
    char buffer[1 << 16];
    bool header = false;
    for (ssize_t n; (n = ::read(c.out, buffer, sizeof buffer)) > 0;) {
        carry.append(buffer, static_cast<size_t>(n));
        if (!header) {
            const size_t line = carry.find('\n');
            if (line == std::string::npos) continue;
            c.bytes = carry.substr(0, line + 1);
            carry.erase(0, line + 1);
            header = true;
        }
        const size_t whole = carry.size() / 8 * 8;
        std::vector<float> samples = floats(carry.substr(0, whole));
        carry.erase(0, whole);
        // Each click once, wherever the reads split it.
        findClicks(system, channel(samples, 2, 0));
        findClicks(inMic, channel(samples, 2, 1));
        frames += samples.size() / 2;
    }
    findClicks(system, {}, true);
    findClicks(inMic, {}, true);
    ASSERT_EQ(c.finish(), 0) << c.err();
    EXPECT_EQ(frames, 3601u * rate);
    ASSERT_EQ(system.at.size(), 2u) << c.err();
    ASSERT_EQ(inMic.at.size(), 2u) << c.err();
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_NEAR(static_cast<double>(inMic.at[i]), static_cast<double>(system.at[i]), rate / 1000.0) << "click " << i;
    }
    EXPECT_NEAR(static_cast<double>(system.at[1] - system.at[0]), (3600 - 10) * static_cast<double>(rate), rate / 1000.0);
}

}  // namespace
