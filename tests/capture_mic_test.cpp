// capture --mic on the simulated audio system: the default input's sound as
// one more channel after the system's, each part where it belongs, the two
// clocks aligned by their time stamps; the mic's changes and its absence.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "support/capture_run.h"
#include "support/mic_worlds.h"

namespace {

using namespace testing_support;

double dB(double amplitude) { return 20 * std::log10(std::max(amplitude, 1e-9)); }

// The level of `hz` over the last second of one channel.
double levelAtEnd(const std::vector<float>& one, double rate, double hz) {
    const auto second = static_cast<size_t>(rate);
    if (one.size() < second) return -200;
    return dB(amplitudeAt(std::vector<float>(one.end() - static_cast<std::ptrdiff_t>(second), one.end()), 1, rate, hz));
}

using ToneCase = std::tuple<int, bool, uint32_t, double>;  // system channels, s16le, output rate, mic rate

class CaptureMicTones : public ::testing::TestWithParam<ToneCase> {};

// The system's tone in the system's channels and the mic's in the mic's
// channel alone, the start line naming each channel, started giving the
// mic's format.
TEST_P(CaptureMicTones, EachPartInItsOwnChannels) {
    const auto [channels, s16, rate, micRate] = GetParam();
    World world(withMics({mic(43, micRate, 1000, 0, 2)}));
    Capture c = startCapture(world, {"--mic", "--channels", std::to_string(channels), "--rate", std::to_string(rate),
                                     "--format", s16 ? "s16le" : "f32le"},
                             4);
    const int total = channels + 1;
    c.readPcm(static_cast<size_t>(rate) * static_cast<size_t>(total) * (s16 ? 2 : 4) * 2);
    ::kill(c.pid, SIGTERM);
    ASSERT_EQ(c.finish(), 0) << c.err();
    const std::string layout = channels == 1 ? R"(["system","mic"])" : R"(["system","system","mic"])";
    EXPECT_EQ(c.firstLine(), "{\"sampleRate\":" + std::to_string(rate) + ",\"channels\":" + std::to_string(total) +
                                 ",\"format\":\"" + (s16 ? "s16le" : "f32le") + "\",\"layout\":" + layout + "}\n");
    const std::vector<float> samples = s16 ? shorts(c.pcm()) : floats(c.pcm());
    for (int ch = 0; ch < total; ++ch) {
        SCOPED_TRACE(ch);
        const std::vector<float> one = channel(samples, total, ch);
        const bool isMic = ch == channels;
        EXPECT_NEAR(levelAtEnd(one, rate, isMic ? 1000 : 440), isMic ? -20 : -12, 0.5);
        EXPECT_LT(levelAtEnd(one, rate, isMic ? 440 : 1000), -60);
    }
    const std::vector<Json> said = events(c.err());
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said.front()["event"], "started");
    EXPECT_EQ(said.front()["channels"], total);
    EXPECT_EQ(said.front()["micRate"], static_cast<int>(micRate));
    EXPECT_EQ(said.front()["micChannels"], 2);
    expectNothingLeft(world);
}

INSTANTIATE_TEST_SUITE_P(Tones, CaptureMicTones,
                         ::testing::Combine(::testing::Values(1, 2), ::testing::Bool(), ::testing::Values(16000u, 48000u),
                                            ::testing::Values(44100.0, 16000.0)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) == 1 ? "mono" : "stereo") + "_" +
                                    (std::get<1>(info.param) ? "s16le" : "f32le") + "_at_" +
                                    std::to_string(std::get<2>(info.param)) + "_mic_at_" +
                                    std::to_string(static_cast<int>(std::get<3>(info.param)));
                         });

// A change of the default input rebuilds the mic's part on the new one; a
// mic taken away with none left is silence, said once, and the system's
// part goes on.
TEST(CaptureMicChanges, FollowTheDefaultInputAndSayWhenThereIsNone) {
    {
        Json world = withMics({mic(43, 48000, 1000), mic(44, 16000, 1500)});
        world["events"] = Json::array({{{"atMs", 1000}, {"defaultInput", 44}}});
        World w(world);
        Capture c = startCapture(w, {"--mic", "--channels", "1"}, 4);
        c.readPcm(48000u * 2 * 4 * 3);
        ::kill(c.pid, SIGTERM);
        ASSERT_EQ(c.finish(), 0) << c.err();
        const std::vector<Json> rebuilt = eventsNamed(c.err(), "rebuilt");
        ASSERT_EQ(rebuilt.size(), 1u) << c.err();
        EXPECT_EQ(rebuilt[0]["reason"], "default-input");
        EXPECT_EQ(rebuilt[0]["source"], "mic");
        const std::vector<float> micPart = channel(floats(c.pcm()), 2, 1);
        EXPECT_NEAR(levelAtEnd(micPart, 48000, 1500), -20, 0.5);
        EXPECT_LT(levelAtEnd(micPart, 48000, 1000), -60);
        expectNothingLeft(w);
    }
    {
        Json world = withMics({mic(43, 48000, 1000)});
        world["events"] = Json::array({{{"atMs", 1000}, {"remove", 43}}});
        World w(world);
        Capture c = startCapture(w, {"--mic", "--channels", "1"}, 4);
        c.readPcm(48000u * 2 * 4 * 3);
        ::kill(c.pid, SIGTERM);
        ASSERT_EQ(c.finish(), 0) << c.err();
        const std::vector<Json> warnings = eventsNamed(c.err(), "warning");
        ASSERT_EQ(warnings.size(), 1u) << c.err();
        EXPECT_EQ(warnings[0]["message"], "no default input: the mic part is silence until one comes back");
        EXPECT_EQ(warnings[0]["source"], "mic");
        const std::vector<float> samples = floats(c.pcm());
        const std::vector<float> micPart = channel(samples, 2, 1);
        const std::vector<float> last(micPart.end() - 48000, micPart.end());
        EXPECT_TRUE(std::all_of(last.begin(), last.end(), [](float v) { return v == 0.0f; }));
        EXPECT_NEAR(levelAtEnd(channel(samples, 2, 0), 48000, 440), -12, 0.5);
        expectNothingLeft(w);
    }
}

// No default input at the start: one line, exit 1, nothing made. A mic that
// hears exact zeros for 3 s says so, naming the mic.
TEST(CaptureMicAbsent, NoDefaultInputIsAnErrorAndZerosAreSaid) {
    {
        World w(withMics({}));
        Capture c = startCapture(w, {"--mic"}, 4);
        EXPECT_EQ(c.finish(), 1);
        EXPECT_EQ(c.bytes, "{\"error\":\"no default input\"}\n");
        expectNothingLeft(w);
    }
    {
        World w(withMics({mic(43, 48000, std::nullopt)}));
        Capture c = startCapture(w, {"--mic"}, 8);
        c.readPcm(48000u * 3 * 4 * 4);
        ::kill(c.pid, SIGTERM);
        ASSERT_EQ(c.finish(), 0) << c.err();
        const std::vector<Json> silent = eventsNamed(c.err(), "silent");
        ASSERT_EQ(silent.size(), 1u) << c.err();
        EXPECT_EQ(silent[0]["source"], "mic");
        EXPECT_EQ(silent[0]["seconds"], 3);
    }
}

// A reader that falls behind costs each part its frames, and both are said,
// each naming its part.
TEST(CaptureMicReaders, ASlowReaderCostsBothPartsDroppedFrames) {
    World w(withMics({mic(43, 48000, 1000.0)}));
    Capture c = startCapture(w, {"--mic"}, 8);
    c.readFor(50);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // reads nothing meanwhile
    ::kill(c.pid, SIGTERM);
    ASSERT_EQ(c.finish(), 0) << c.err();
    std::map<std::string, uint64_t> dropped;
    for (const Json& e : events(c.err())) {
        if (e["event"] != "dropped") continue;
        ASSERT_TRUE(e.contains("source")) << e.dump();
        dropped[e["source"].get<std::string>()] += e["frames"].get<uint64_t>();
    }
    EXPECT_GT(dropped["system"], 0u) << c.err();
    EXPECT_GT(dropped["mic"], 0u) << c.err();
}

// The clicks in a stream of the system's part (mono) and the mic's,
// interleaved f32le.
std::pair<std::vector<uint64_t>, std::vector<uint64_t>> clicksInBothParts(const Capture& c) {
    const std::vector<float> samples = floats(c.pcm());
    return {clicksIn(channel(samples, 2, 0), 0), clicksIn(channel(samples, 2, 1), 0)};
}

// A microphone's stamps are late by the delays its device reports: 13 ms of
// them (latency, safety offset and stream latency) are taken off, so that a
// click heard by both lands in both parts within 1 ms, at 48 kHz and with a
// mic at 44.1 kHz, whose frames count at its own rate. The output's delays
// are said in started and not applied: a tap's stamps carry none.
TEST(CaptureMicDelays, AreTakenOffTheMicsStampsSoBothPartsAgree) {
    for (const double micRate : {48000.0, 44100.0}) {
        SCOPED_TRACE(micRate);
        const auto frames = [&](double ms) { return static_cast<uint32_t>(ms * micRate / 1000); };
        Json m = mic(43, micRate, 100);
        m["inputLatency"] = frames(6);
        m["inputSafetyOffset"] = frames(3);
        m["inputStreamLatency"] = frames(4);
        Json world = withMics({m});
        world["playing"] = Json::array();
        world["clicksAtMs"] = {1500, 2500};
        world["devices"][0]["outputLatency"] = 120;
        world["devices"][0]["outputSafetyOffset"] = 24;
        World w(world);
        const uint32_t rate = 48000;
        Capture c = startCapture(w, {"--mic", "--channels", "1", "--duration", "3"}, 4);
        c.readPcm(3u * rate * 2 * 4);
        ASSERT_EQ(c.finish(), 0) << c.err();
        const auto [system, inMic] = clicksInBothParts(c);
        ASSERT_EQ(system.size(), 2u) << c.err();
        ASSERT_EQ(inMic.size(), 2u) << c.err();
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_NEAR(static_cast<double>(inMic[i]), static_cast<double>(system[i]), rate / 1000.0) << "click " << i;
        }
        const Json started = eventsNamed(c.err(), "started").at(0);
        EXPECT_EQ(started["micDelayFrames"], frames(6) + frames(3) + frames(4)) << started.dump();
        EXPECT_EQ(started["outputDelayFrames"], 144) << started.dump();
    }
}

// A headset that switches to its call profile drops its rate under the
// tool: the mic's part follows, said once as a format of the mic's, with no
// rebuild, its tone at its pitch and level from a second after the switch.
TEST(CaptureMicRates, FollowTheDevicesRateWithoutARebuild) {
    Json world = withMics({mic(43, 48000, 1000)});
    world["events"] = Json::array({{{"atMs", 1000}, {"device", 43}, {"rate", 16000}}});
    World w(world);
    Capture c = startCapture(w, {"--mic", "--channels", "1"}, 4);
    c.readPcm(48000u * 2 * 4 * 4);
    ::kill(c.pid, SIGTERM);
    ASSERT_EQ(c.finish(), 0) << c.err();
    EXPECT_TRUE(eventsNamed(c.err(), "rebuilt").empty()) << c.err();
    std::vector<Json> micFormats;
    for (const Json& e : eventsNamed(c.err(), "format")) {
        if (e["source"] == "mic") micFormats.push_back(e);
    }
    ASSERT_EQ(micFormats.size(), 1u) << c.err();
    EXPECT_EQ(micFormats[0]["sourceRate"], 16000);
    const std::vector<float> micPart = channel(floats(c.pcm()), 2, 1);
    ASSERT_GE(micPart.size(), 4u * 48000);
    const std::vector<float> afterSwitch(micPart.begin() + 2 * 48000, micPart.begin() + 4 * 48000);
    EXPECT_NEAR(dB(amplitudeAt(afterSwitch, 1, 48000, 1000)), -20, 0.5);
    EXPECT_LT(dB(amplitudeAt(afterSwitch, 1, 48000, 3000)), -60);
}

// A restart of the audio service drops every listener: the mic's are added
// again, so that a change of the default input after it is still followed.
TEST(CaptureMicChanges, AreStillFollowedAfterARestartOfTheService) {
    Json world = withMics({mic(43, 48000, 1000), mic(44, 16000, 1500)});
    world["events"] = Json::array({{{"atMs", 800}, {"restart", true}}, {{"atMs", 2000}, {"defaultInput", 44}}});
    World w(world);
    Capture c = startCapture(w, {"--mic", "--channels", "1"}, 4);
    c.readPcm(48000u * 2 * 4 * 4);
    ::kill(c.pid, SIGTERM);
    ASSERT_EQ(c.finish(), 0) << c.err();
    std::vector<std::string> rebuilt;
    for (const Json& e : eventsNamed(c.err(), "rebuilt")) rebuilt.push_back(e["reason"].get<std::string>() + "/" + e["source"].get<std::string>());
    EXPECT_EQ(rebuilt, (std::vector<std::string>{"service-restarted/system", "default-input/mic"})) << c.err();
    const std::vector<float> micPart = channel(floats(c.pcm()), 2, 1);
    EXPECT_NEAR(levelAtEnd(micPart, 48000, 1500), -20, 0.5);
    EXPECT_LT(levelAtEnd(micPart, 48000, 1000), -60);
    expectNothingLeft(w);
}

}  // namespace
