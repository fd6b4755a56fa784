// capture across what the platform does under it: a switch of output, a
// stall, a restart of the audio service, its aggregate taken away, and a
// reader that stops reading. The stream keeps the clock, every rebuild says
// why and where, and the tool stops on time.
#include <limits.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "support/capture_run.h"

using namespace testing_support;

namespace {

// Speakers (41) and headphones (42), both at 48 kHz; 501 plays 440 Hz.
Json twoOutputs(const Json& events, const Json& extra = Json::object()) {
    Json world = worldOf(41, {dev(41, "Speakers", "Speakers"), dev(42, "Headphones", "Headphones")},
                         {{"playing", Json::array({tone(501, 1, 440, -6)})}, {"events", events}});
    return with(world, extra);
}

struct ChangeCase {
    const char* name;
    Json world;
    std::vector<std::string> rebuilt;  // the reasons of the rebuilds, in order
    double lostSeconds;                // the least audio the outage costs
};

std::ostream& operator<<(std::ostream& out, const ChangeCase& c) { return out << c.name; }

class CaptureChanges : public ::testing::TestWithParam<ChangeCase> {};

// Each change: the rebuilds named, silence for the audio time lost and no
// more, the tone back afterwards, and nothing of the run left.
TEST_P(CaptureChanges, RebuildsOnlyWhatIsGoneAndKeepsTheClock) {
    World w(GetParam().world);
    Capture c = startCapture(w, {}, 4);
    c.readPcm(2u * 48000 * 4 * 6);  // six seconds of audio time
    ::kill(c.pid, SIGTERM);
    ASSERT_EQ(c.finish(), 0) << c.err();
    const std::vector<Json> said = events(c.err());
    std::vector<std::string> rebuilt;
    uint64_t gap = 0, dropped = 0;
    for (const Json& e : said) {
        if (e["event"] == "rebuilt") {
            rebuilt.push_back(e["reason"]);
            EXPECT_TRUE(e.contains("frame")) << e.dump();
        }
        if (e["event"] == "gap") gap += e["frames"].get<uint64_t>();
        if (e["event"] == "dropped") dropped += e["frames"].get<uint64_t>();
    }
    EXPECT_EQ(rebuilt, GetParam().rebuilt) << c.err();
    // Every frame is one an IO proc was given, or silence for lost time.
    const std::vector<Json> trace = readTrace(w.tracePath());
    uint64_t delivered = 0;
    int64_t changedAt = -1, restartedAt = -1, createdAt = -1, lastCreate = -1;
    for (const Json& line : trace) {
        if (line["op"] == "io-stop") delivered += line["frames"].get<uint64_t>();
        if (line["op"] == "event" && changedAt < 0) changedAt = line["t"];
        if (line["op"] == "io-create") lastCreate = line["t"];
        if (line["op"] == "io-start" && line["status"] == 0) {
            restartedAt = line["t"];
            createdAt = lastCreate;
        }
    }
    const uint64_t frames = said.back()["frames"].get<uint64_t>();
    EXPECT_EQ(frames + dropped, delivered + gap);
    // The silence is the audio time from the change to the new build's
    // first frame (the trace's times are wall microseconds, at four times
    // speed), within 0.5% of the stream and a buffer or two. The new IO
    // starts between its io-create and its io-start lines, which a busy
    // machine can hold apart: the first frame lies in that span.
    if (GetParam().rebuilt.empty()) {
        EXPECT_EQ(gap, 0u);
    } else if (GetParam().rebuilt[0] == "default-output") {
        EXPECT_LT(static_cast<double>(gap) / 48000, 0.5) << "the deaf tap's zeros came, only its rebuild cost time";
    } else {
        const double earliest = static_cast<double>(createdAt - changedAt) * 4 / 1e6 * 48000;
        const double latest = static_cast<double>(restartedAt - changedAt) * 4 / 1e6 * 48000;
        const double slack = static_cast<double>(frames) * 0.005 + 1024;
        EXPECT_GE(static_cast<double>(gap), earliest - slack) << c.err();
        EXPECT_LE(static_cast<double>(gap), latest + slack) << c.err();
        // How soon the outage is seen varies with the machine (a sanitizer
        // build is slow); a stall is seen only after a second of it.
        EXPECT_GE(static_cast<double>(gap) / 48000, GetParam().lostSeconds);
        EXPECT_LT(static_cast<double>(gap) / 48000, GetParam().lostSeconds + 1.5);
    }
    // The stream kept the clock: as long as the audio time of the run.
    const std::vector<float> samples = floats(c.pcm());
    ASSERT_GT(samples.size(), 2u * 48000 * 4);
    const std::vector<float> last(samples.end() - 2 * 48000, samples.end());
    EXPECT_NEAR(amplitudeAt(last, 2, 48000, 440), 0.501, 0.02) << "the tone is not back";
    expectNothingLeft(w);
    // Notifications named an address the tool never signed up for too.
    if (GetParam().rebuilt.empty()) {
        EXPECT_TRUE(std::any_of(trace.begin(), trace.end(), [](const Json& l) {
            return l["op"] == "notify" && l["addresses"].size() == 2 && l["addresses"][1] == "what";
        }));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, CaptureChanges,
    ::testing::Values(
        ChangeCase{"a_switch_of_output_needs_no_rebuild", twoOutputs({{{"atMs", 500}, {"defaultOutput", 42}}}), {}, 0},
        ChangeCase{"a_tap_that_goes_deaf_after_a_switch_is_rebuilt",
                   twoOutputs({{{"atMs", 500}, {"defaultOutput", 42}}}, {{"tapFollowsOutput", false}}), {"default-output"}, 0},
        ChangeCase{"a_stall_is_rebuilt", twoOutputs({{{"atMs", 1000}, {"stall", 3000}}}), {"stalled"}, 1.0},
        ChangeCase{"an_io_stopped_abnormally_is_rebuilt", twoOutputs({{{"atMs", 1000}, {"ioStop", true}}}), {"stalled"}, 0},
        ChangeCase{"a_restart_of_the_service_is_rebuilt", twoOutputs({{{"atMs", 1000}, {"restart", true}}}),
                   {"service-restarted"}, 0},
        ChangeCase{"an_aggregate_taken_away_is_rebuilt", twoOutputs({{{"atMs", 1000}, {"destroy", 101}}}), {"device-gone"}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A new tap's aggregate is not alive at once, and lists no input stream
// until it is: the run waits for it and starts well, its first build the
// only one.
TEST(CaptureStart, WaitsForANewAggregateToBeReady) {
    World w(with(twoOutputs(Json::array()), {{"createLatencyMs", 400}}));
    Capture c = startCapture(w, {}, 4);
    c.readPcm(2u * 48000 * 4 * 2);
    ::kill(c.pid, SIGTERM);
    ASSERT_EQ(c.finish(), 0) << c.err();
    EXPECT_EQ(c.firstLine(), "{\"sampleRate\":48000,\"channels\":2,\"format\":\"f32le\"}\n");
    EXPECT_TRUE(eventsNamed(c.err(), "rebuilt").empty()) << c.err();
    EXPECT_NEAR(amplitudeAt(floats(c.pcm()), 2, 48000, 440), 0.501, 0.02);
    size_t starts = 0;
    for (const Json& line : readTrace(w.tracePath())) {
        if (line["op"] == "io-start") ++starts;
    }
    EXPECT_EQ(starts, 1u);
}

// A stall too short to rebuild for (under a second) loses its audio time all
// the same: one gap as long as the stall, at its place, and no rebuild.
TEST(CaptureStalls, AShortStallIsAGapOfItsLength) {
    World w(twoOutputs({{{"atMs", 1000}, {"stall", 400}}}));
    Capture c = startCapture(w, {}, 4);
    c.readPcm(2u * 48000 * 4 * 3);
    ::kill(c.pid, SIGTERM);
    ASSERT_EQ(c.finish(), 0) << c.err();
    std::vector<Json> gaps;
    for (const Json& e : events(c.err())) {
        EXPECT_NE(e["event"], "rebuilt") << c.err();
        if (e["event"] == "gap") gaps.push_back(e);
    }
    ASSERT_EQ(gaps.size(), 1u) << c.err();
    EXPECT_NEAR(gaps[0]["frames"].get<double>(), 0.4 * 48000, 1024) << c.err();
    EXPECT_NEAR(gaps[0]["frame"].get<double>(), 1.0 * 48000, 2048) << c.err();
}

// A tap that goes deaf after a switch is silence the tool reports nowhere
// else: 3 s of exact zeros while something plays is `silent`, with where it
// began, once. Zeros from the very start are what a missing permission
// gives: a warning names it.
TEST(CaptureSilence, ZerosWhileSomethingPlaysAreSaidOnce) {
    World w(with(twoOutputs(Json::array()), {{"captureAllowed", false}}));
    Capture c = startCapture(w, {}, 8);
    c.readFor(600);
    ::kill(c.pid, SIGTERM);
    ASSERT_EQ(c.finish(), 0) << c.err();
    const std::vector<Json> silent = eventsNamed(c.err(), "silent");
    ASSERT_EQ(silent.size(), 1u) << c.err();
    EXPECT_EQ(silent[0].dump(), Json({{"event", "silent"}, {"frame", 0}, {"seconds", 3}}).dump());
    const std::vector<Json> warnings = eventsNamed(c.err(), "warning");
    ASSERT_EQ(warnings.size(), 1u) << c.err();
    EXPECT_THAT(warnings[0]["message"].get<std::string>(), ::testing::HasSubstr("System Audio Recording permission"));
    EXPECT_THAT(warnings[0]["message"].get<std::string>(), ::testing::HasSubstr("NSAudioCaptureUsageDescription"));
}

// A process left out is set on the tap only when the set of process objects
// changes: a process list that changes with no pid option sets nothing.
TEST(CaptureExclusions, AreSetOnlyWhenTheyChange) {
    Json world = twoOutputs(Json::array());
    for (int i = 1; i <= 6; ++i) {
        Json list = Json::array({tone(501, 1, 440, -6), tone(600 + i, 1, 1000, -20)});
        world["events"].push_back({{"atMs", 200 * i}, {"playing", list}});
    }
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"--exclude-pid", "603"}}) {
        World w(world);
        Capture c = startCapture(w, args, 4);
        c.readFor(500);
        ::kill(c.pid, SIGTERM);
        ASSERT_EQ(c.finish(), 0) << c.err();
        size_t sets = 0;
        for (const Json& line : readTrace(w.tracePath())) {
            if (line["op"] == "set" && line["selector"] == "tdsc") ++sets;
        }
        // 603 plays only from 600 ms to 800 ms: in, then out again.
        EXPECT_EQ(sets, args.empty() ? 0u : 2u) << (args.empty() ? "no pid option" : "--exclude-pid 603");
    }
}

// A reader that stops reading holds nothing: SIGTERM ends the run within a
// second, on a pipe and on a socket.
TEST(CaptureStopsAnyway, AReaderThatStopsReadingDoesNotHoldTheStop) {
    for (Stdout kind : {Stdout::pipe, Stdout::stream}) {
        World w(twoOutputs(Json::array()));
        Capture c = startCapture(w, {}, 4, false, kind);
        c.readFor(200);
        std::this_thread::sleep_for(std::chrono::milliseconds(800));  // the pipe fills
        const auto stopped = std::chrono::steady_clock::now();
        ::kill(c.pid, SIGTERM);
        int raw = 0;
        ::waitpid(c.pid, &raw, 0);
        EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(1));
        EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << c.err();
        ::close(c.out);
        const std::vector<Json> said = events(c.err());
        ASSERT_FALSE(said.empty());
        EXPECT_EQ(said.back()["event"], "stopped");
    }
}

// Every write to standard output is at most PIPE_BUF bytes, the most a
// writable pipe takes without blocking: on a datagram socket, each write is
// one datagram.
TEST(CaptureStopsAnyway, WritesNoMoreThanPipeBufAtATime) {
    World w(twoOutputs(Json::array()));
    Capture c = startCapture(w, {}, 4, false, Stdout::datagram);
    const timeval patience = {1, 0};
    ::setsockopt(c.out, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    std::vector<size_t> sizes;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    char buffer[1 << 16];
    while (std::chrono::steady_clock::now() < until) {
        const ssize_t n = ::recv(c.out, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        sizes.push_back(static_cast<size_t>(n));
    }
    ::kill(c.pid, SIGTERM);
    int raw = 0;
    ::waitpid(c.pid, &raw, 0);  // a datagram socket has no end to read to
    ::close(c.out);
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << c.err();
    ASSERT_GT(sizes.size(), 10u);
    EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), static_cast<size_t>(PIPE_BUF));
}

}  // namespace
