// capture at the rate it says: a source at its own rate, converted by the
// tool, measured by ear in what comes out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "support/capture_run.h"

using namespace testing_support;

namespace {

Json atRate(double rate, const std::vector<Json>& entries) {
    Json world = playing(entries);
    world["devices"][0]["rate"] = rate;
    return world;
}

std::vector<float> decode(const std::string& pcm, bool s16) { return s16 ? shorts(pcm) : floats(pcm); }

// One second of channel 0 from `from` seconds in.
std::vector<float> second(const std::vector<float>& samples, int channels, double rate, double from) {
    const auto start = static_cast<size_t>(from * rate) * static_cast<size_t>(channels);
    const auto size = static_cast<size_t>(rate) * static_cast<size_t>(channels);
    if (start + size > samples.size()) return {};
    return std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(start),
                              samples.begin() + static_cast<std::ptrdiff_t>(start + size));
}

// The loudest frequency near `hz`, in quarter hertz.
double peakNear(const std::vector<float>& samples, int channels, double rate, double hz) {
    double best = 0, at = 0;
    for (double f = hz - 3; f <= hz + 3; f += 0.25) {
        const double a = amplitudeAt(samples, channels, rate, f);
        if (a > best) best = a, at = f;
    }
    return at;
}

double dB(double amplitude) { return 20 * std::log10(amplitude); }

using RateCase = std::tuple<double, uint32_t, int, bool>;  // source rate, output rate, channels, s16le

class CaptureRates : public ::testing::TestWithParam<RateCase> {};

// 440 Hz at -6 dBFS comes out at 440 Hz and -6 dB, whatever the source's
// rate and the rate asked for, and the start line says the rate asked for.
TEST_P(CaptureRates, TheToneKeepsItsPitchAndLevel) {
    const auto [sourceRate, rate, channels, s16] = GetParam();
    World world(atRate(sourceRate, {tone(501, 1, 440, -6)}));
    Capture c = startCapture(world, {"--rate", std::to_string(rate), "--channels", std::to_string(channels), "--format",
                                     s16 ? "s16le" : "f32le"},
                             4);
    c.readPcm(rate * static_cast<uint32_t>(channels) * (s16 ? 2u : 4u) * 2);  // two seconds
    ::kill(c.pid, SIGTERM);
    ASSERT_EQ(c.finish(), 0) << c.err();
    EXPECT_EQ(c.firstLine(), "{\"sampleRate\":" + std::to_string(rate) + ",\"channels\":" + std::to_string(channels) +
                                 ",\"format\":\"" + (s16 ? "s16le" : "f32le") + "\"}\n");
    const std::vector<float> samples = decode(c.pcm(), s16);
    const std::vector<float> middle = second(samples, channels, rate, 0.5);
    ASSERT_FALSE(middle.empty()) << samples.size() << " samples";
    EXPECT_EQ(peakNear(middle, channels, rate, 440), 440);
    EXPECT_NEAR(dB(amplitudeAt(middle, channels, rate, 440)), -6, 0.5);
    const std::vector<Json> said = events(c.err());
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said.front()["event"], "started");
    EXPECT_EQ(said.front()["sourceRate"], sourceRate);
    EXPECT_EQ(said.front()["sampleRate"], rate);
}

INSTANTIATE_TEST_SUITE_P(Rates, CaptureRates,
                         ::testing::Combine(::testing::Values(48000.0, 44100.0), ::testing::Values(16000u, 48000u),
                                            ::testing::Values(1, 2), ::testing::Bool()),
                         [](const auto& info) {
                             return "from_" + std::to_string(static_cast<int>(std::get<0>(info.param))) + "_to_" +
                                    std::to_string(std::get<1>(info.param)) + "_" +
                                    (std::get<2>(info.param) == 1 ? "mono" : "stereo") + "_" +
                                    (std::get<3>(info.param) ? "s16le" : "f32le");
                         });

// A 9 kHz tone above what 16 kHz can carry is filtered out, not folded down
// to 7 kHz.
TEST(CaptureRatesAlias, NothingFoldsBelowTheOutputsNyquist) {
    World world(atRate(48000, {tone(501, 1, 9000, -6)}));
    Capture c = startCapture(world, {"--rate", "16000", "--channels", "1"}, 4);
    c.readPcm(16000u * 4 * 2);
    ::kill(c.pid, SIGTERM);
    ASSERT_EQ(c.finish(), 0) << c.err();
    const std::vector<float> middle = second(floats(c.pcm()), 1, 16000, 0.5);
    ASSERT_FALSE(middle.empty());
    EXPECT_LT(dB(amplitudeAt(middle, 1, 16000, 7000)), -50);
}

// At the source's own rate no resampler runs: every sample of a 12 kHz tone
// at 48 kHz is the stand-in's own, its peak or (about) zero, in both
// channels alike and in their mean.
TEST(CaptureRatesPassThrough, EqualRatesPassTheSamplesBitForBit) {
    for (const char* channels : {"2", "1"}) {
        World world(atRate(48000, {tone(501, 1, 12000, -6)}));
        Capture c = startCapture(world, {"--channels", channels}, 4);
        c.readPcm(48000u * 4 * 6 / 5);
        ::kill(c.pid, SIGTERM);
        ASSERT_EQ(c.finish(), 0) << c.err();
        const std::vector<float> samples = floats(c.pcm());
        ASSERT_GT(samples.size(), 48000u);
        const float peak = static_cast<float>(std::pow(10.0, -6 / 20.0));
        size_t peaks = 0;
        for (float v : samples) {
            if (std::fabs(v) == peak) ++peaks;
            else ASSERT_LT(std::fabs(v), 1e-6f) << "a sample the stand-in did not make: " << v;
        }
        EXPECT_NEAR(static_cast<double>(peaks) / static_cast<double>(samples.size()), 0.5, 0.01) << channels;
    }
}

// A change of the output's rate mid-stream is the converter's to follow: one
// format event where it falls, no rebuild, no gap, the pitch held on both
// sides and the frame count with the clock.
TEST(CaptureRatesChange, ARateChangeIsAConverterResetNotARebuild) {
    Json world = atRate(48000, {tone(501, 1, 440, -6)});
    world["events"] = Json::array({{{"atMs", 1000}, {"device", 41}, {"rate", 44100}}});
    World w(world);
    Capture c = startCapture(w, {}, 4);
    c.readPcm(2u * 48000 * 4 * 4);  // four seconds, the change at one
    ::kill(c.pid, SIGTERM);
    ASSERT_EQ(c.finish(), 0) << c.err();
    const std::vector<Json> said = events(c.err());
    std::vector<Json> formats;
    uint64_t dropped = 0;
    for (const Json& e : said) {
        EXPECT_NE(e["event"], "rebuilt") << e.dump();
        EXPECT_NE(e["event"], "gap") << e.dump();
        if (e["event"] == "format") formats.push_back(e);
        if (e["event"] == "dropped") dropped += e["frames"].get<uint64_t>();
    }
    ASSERT_EQ(formats.size(), 1u) << c.err();
    EXPECT_EQ(formats[0]["sourceRate"], 44100);
    EXPECT_EQ(formats[0]["sourceChannels"], 2);
    const auto change = formats[0]["frame"].get<uint64_t>();
    // The change is heard of a little after it came, by a notification.
    EXPECT_GE(static_cast<double>(change), 48000.0 - 1024) << "the change came at 1 s";
    EXPECT_LT(static_cast<double>(change), 48000.0 * 1.25) << "the change came at 1 s";
    const std::vector<float> samples = floats(c.pcm());
    const std::vector<float> before = second(samples, 2, 48000, 0.0);
    const std::vector<float> after = second(samples, 2, 48000, static_cast<double>(change) / 48000 + 0.2);
    ASSERT_FALSE(after.empty()) << samples.size() / 2 << " frames";
    for (const auto* part : {&before, &after}) {
        EXPECT_EQ(peakNear(*part, 2, 48000, 440), 440);
        EXPECT_NEAR(dB(amplitudeAt(*part, 2, 48000, 440)), -6, 0.5);
    }
    // The source frames at each rate, as output frames, are what came out.
    uint64_t delivered = 0;
    for (const Json& line : readTrace(w.tracePath())) {
        if (line["op"] == "io-stop") delivered += line["frames"].get<uint64_t>();
    }
    const double expected = static_cast<double>(change) + static_cast<double>(delivered - change) * 48000 / 44100;
    const double got = static_cast<double>(said.back()["frames"].get<uint64_t>() + dropped);
    EXPECT_NEAR(got, expected, expected * 0.005);
    expectNothingLeft(w);
}

}  // namespace
