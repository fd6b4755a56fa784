// capture: whole runs of the tool streaming a world's sound, as a caller
// reads them: the start line and the PCM on standard output, the events on
// standard error, the exit status, and what is left in the world.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>

#include "support/capture_run.h"

using namespace testing_support;
using ::testing::HasSubstr;

namespace {

struct FormatCase {
    const char* name;
    std::vector<std::string> args;
    std::string firstLine;
    int channels;
    bool s16;
    double rate;
};

std::ostream& operator<<(std::ostream& out, const FormatCase& c) { return out << c.name; }

class CaptureFormat : public ::testing::TestWithParam<FormatCase> {};

// A tone of 440 Hz at -6 dBFS comes out at its frequency and level, in
// whole frames of the format asked for, the frames the stopped event names.
TEST_P(CaptureFormat, StreamsTheToneInTheFormatAsked) {
    World world(playing({tone(501, 1, 440, -6)}));
    Capture c = startCapture(world, GetParam().args, 4);
    c.readPcm(static_cast<size_t>(GetParam().rate * 1.6) * static_cast<size_t>(GetParam().channels) * (GetParam().s16 ? 2 : 4));
    ::kill(c.pid, SIGTERM);
    EXPECT_EQ(c.finish(), 0) << c.err();
    EXPECT_EQ(c.firstLine(), GetParam().firstLine);
    const size_t frameBytes = static_cast<size_t>(GetParam().channels) * (GetParam().s16 ? 2 : 4);
    const std::string pcm = c.pcm();
    ASSERT_EQ(pcm.size() % frameBytes, 0u);
    ASSERT_GT(pcm.size() / frameBytes, static_cast<size_t>(GetParam().rate));  // over a second of sound
    std::vector<float> samples = GetParam().s16 ? shorts(pcm) : floats(pcm);
    // A whole second, from the middle.
    const size_t frames = static_cast<size_t>(GetParam().rate);
    std::vector<float> second(samples.begin() + static_cast<std::ptrdiff_t>(frames / 4 * GetParam().channels),
                              samples.begin() + static_cast<std::ptrdiff_t>((frames / 4 + frames) * GetParam().channels));
    EXPECT_NEAR(amplitudeAt(second, GetParam().channels, GetParam().rate, 440), 0.501, 0.01);
    EXPECT_LT(amplitudeAt(second, GetParam().channels, GetParam().rate, 1000), 0.01);
    if (GetParam().channels == 2) {
        for (size_t f = 0; f < 1000; ++f) EXPECT_EQ(second[2 * f], second[2 * f + 1]);
    }
    std::vector<Json> said = events(c.err());
    ASSERT_GE(said.size(), 2u) << c.err();
    EXPECT_EQ(said.front()["event"], "started");
    EXPECT_EQ(said.front()["sampleRate"], GetParam().rate);
    EXPECT_EQ(said.front()["sourceRate"], 48000);
    EXPECT_EQ(said.front()["sourceChannels"], GetParam().channels);
    EXPECT_GT(said.front()["hostTimeNs"].get<uint64_t>(), 0u);
    EXPECT_EQ(said.back().dump(), Json({{"event", "stopped"}, {"reason", "signal"}, {"frames", pcm.size() / frameBytes}}).dump());
    expectNothingLeft(world);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, CaptureFormat,
    ::testing::Values(FormatCase{"defaults", {}, "{\"sampleRate\":48000,\"channels\":2,\"format\":\"f32le\"}\n", 2, false, 48000},
                      FormatCase{"mono_s16le_22050", {"--channels", "1", "--format", "s16le", "--rate", "22050"},
                                 "{\"sampleRate\":22050,\"channels\":1,\"format\":\"s16le\"}\n", 1, true, 22050}),
    [](const auto& info) { return std::string(info.param.name); });

// --levels: each second of output frames, its peak and RMS in each channel,
// placed at the second's first frame; silence is the floor, -120.
TEST(CaptureLevels, SaysEachSecondsPeakAndRmsInEachChannel) {
    for (const bool quiet : {false, true}) {
        World world(playing(quiet ? std::vector<Json>{} : std::vector<Json>{tone(501, 1, 440, -6)}));
        Capture c = startCapture(world, {"--levels", "--rate", "16000", "--format", "s16le"}, 8);
        c.readFor(600);
        ::kill(c.pid, SIGTERM);
        ASSERT_EQ(c.finish(), 0) << c.err();
        const std::vector<Json> levels = eventsNamed(c.err(), "level");
        ASSERT_GE(levels.size(), 3u) << c.err();
        for (size_t i = 0; i < levels.size(); ++i) {
            const Json expected = quiet ? Json::parse(R"({"peakDb":[-120.0,-120.0],"rmsDb":[-120.0,-120.0]})")
                                        : Json::parse(R"({"peakDb":[-6.0,-6.0],"rmsDb":[-9.0,-9.0]})");
            EXPECT_EQ(levels[i]["frame"], 16000 * i);
            EXPECT_EQ(levels[i]["peakDb"], expected["peakDb"]) << levels[i].dump();
            EXPECT_EQ(levels[i]["rmsDb"], expected["rmsDb"]) << levels[i].dump();
        }
        // The level events are one a second of the stream that was written.
        EXPECT_LE(levels.size() * 16000, events(c.err()).back()["frames"].get<uint64_t>() + 16000);
    }
}

// The meeting of the examples: the call heard at its level, the app's
// helper left out by the app's tree, and the switch of output at 5 s passed
// with no rebuild.
TEST(CaptureExample, TheMeetingWorldPlaysTheCallAndLeavesTheAppOut) {
    World world(Json::parse(readText(std::string(LOOPWIRE_SOURCE_DIR) + "/examples/worlds/meeting.json")));
    Capture c = startCapture(world, {"--exclude-tree", "700", "--levels"}, 8);
    c.readPcm(2u * 48000 * 4 * 7);  // seven seconds
    ::kill(c.pid, SIGTERM);
    ASSERT_EQ(c.finish(), 0) << c.err();
    std::vector<float> samples = floats(c.pcm());
    ASSERT_GT(samples.size(), 2u * 48000 * 6) << "six seconds, past the switch of output";
    for (const size_t second : {1u, 5u}) {
        const std::vector<float> part(samples.begin() + static_cast<std::ptrdiff_t>(2 * 48000 * second),
                                      samples.begin() + static_cast<std::ptrdiff_t>(2 * 48000 * (second + 1)));
        EXPECT_NEAR(amplitudeAt(part, 2, 48000, 440), 0.251, 0.01) << second;
        EXPECT_LT(amplitudeAt(part, 2, 48000, 880), 0.005) << second;
    }
    bool levels = false;
    for (const Json& e : events(c.err())) {
        EXPECT_NE(e["event"], "rebuilt") << e.dump();
        levels = levels || e["event"] == "level";
    }
    EXPECT_TRUE(levels);
}

struct WhoCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<double> heard, notHeard;
};

std::ostream& operator<<(std::ostream& out, const WhoCase& c) { return out << c.name; }

class CaptureWho : public ::testing::TestWithParam<WhoCase> {};

// Process 600 plays through its helper 601; 501 plays on its own.
TEST_P(CaptureWho, LeavesOutOrTakesInTheProcessesNamed) {
    World world(playing({tone(501, 1, 440, -12), tone(600, 1, 1000, -12), tone(601, 600, 1500, -12),
                         tone(700, 1, 2000, -12)}));
    std::vector<std::string> args = GetParam().args;
    Capture c = startCapture(world, args, 4);
    c.readPcm(2u * 48000 * 4 * 3 / 2);
    ::kill(c.pid, SIGINT);
    EXPECT_EQ(c.finish(), 0) << c.err();
    std::vector<float> samples = floats(c.pcm());
    ASSERT_GT(samples.size(), 2u * 48000);
    samples.resize(2 * 48000);
    for (double hz : GetParam().heard) EXPECT_NEAR(amplitudeAt(samples, 2, 48000, hz), 0.251, 0.01) << hz;
    for (double hz : GetParam().notHeard) EXPECT_LT(amplitudeAt(samples, 2, 48000, hz), 0.01) << hz;
}

INSTANTIATE_TEST_SUITE_P(
    Processes, CaptureWho,
    ::testing::Values(WhoCase{"everyone", {}, {440, 1000, 1500, 2000}, {}},
                      WhoCase{"exclude_a_pid", {"--exclude-pid", "501"}, {1000, 1500, 2000}, {440}},
                      WhoCase{"exclude_a_tree", {"--exclude-tree", "600"}, {440, 2000}, {1000, 1500}},
                      WhoCase{"exclude_a_pid_that_plays_nothing", {"--exclude-pid", "9999"}, {440, 1000, 1500, 2000}, {}},
                      WhoCase{"include_two", {"--include-pid", "601", "--include-pid", "700"}, {1500, 2000}, {440, 1000}}),
    [](const auto& info) { return std::string(info.param.name); });

// A process left out that starts playing later is left out too: the pids are
// translated again when the process list changes, and the tap's description
// set anew, without a rebuild.
TEST(CaptureWhoLater, TranslatesThePidsAgainWhenTheProcessListChanges) {
    Json world = playing({tone(501, 1, 440, -12)});
    world["events"] = Json::array({{{"atMs", 500}, {"playing", Json::array({tone(501, 1, 440, -12), tone(600, 1, 1000, -12)})}}});
    World w(world);
    Capture c = startCapture(w, {"--exclude-pid", "600"}, 4);
    c.readPcm(2u * 48000 * 4 * 3);  // well past the change at 0.5 s
    ::kill(c.pid, SIGTERM);
    EXPECT_EQ(c.finish(), 0) << c.err();
    std::vector<float> samples = floats(c.pcm());
    ASSERT_GT(samples.size(), 2u * 48000 * 2);
    std::vector<float> last(samples.end() - 2 * 48000, samples.end());
    EXPECT_NEAR(amplitudeAt(last, 2, 48000, 440), 0.251, 0.01);
    EXPECT_LT(amplitudeAt(last, 2, 48000, 1000), 0.01) << "the process left out is heard once it plays";
    std::vector<Json> trace = readTrace(w.tracePath());
    bool reset = false;
    for (const Json& line : trace) {
        reset = reset || (line["op"] == "set" && line["selector"] == "tdsc" &&
                          line["description"]["excluded"] == Json::array({0x70000000 + 600}));
    }
    EXPECT_TRUE(reset) << "the tap's description was not set anew";
    EXPECT_EQ(std::count_if(trace.begin(), trace.end(), [](const Json& l) { return l["op"] == "tap-create"; }), 1);
}

// Every way to stop: the tool cleans up, says why, and exits 0 within 1 s.
TEST(CaptureStops, EveryWayLeavesNothingAndExitsZero) {
    for (const std::string how : {"SIGTERM", "SIGINT", "SIGHUP", "stdin", "stdout"}) {
        World world(playing({tone(501, 1, 440, -6)}));
        Capture c = startCapture(world, {}, 1, how == "stdin");
        c.readFor(300);
        const auto stopped = std::chrono::steady_clock::now();
        if (how == "SIGTERM") ::kill(c.pid, SIGTERM);
        if (how == "SIGINT") ::kill(c.pid, SIGINT);
        if (how == "SIGHUP") ::kill(c.pid, SIGHUP);
        if (how == "stdin") {
            ::close(c.in);
            c.in = -1;
        }
        if (how == "stdout") {
            ::close(c.out);
            c.out = ::open("/dev/null", O_RDONLY);
        }
        EXPECT_EQ(c.finish(), 0) << how << ": " << c.err();
        EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(1)) << how;
        std::vector<Json> said = events(c.err());
        ASSERT_FALSE(said.empty()) << how;
        const std::string reason = how.rfind("SIG", 0) == 0 ? "signal" : how;
        EXPECT_EQ(said.back()["event"], "stopped") << how;
        EXPECT_EQ(said.back()["reason"], reason) << how;
        expectNothingLeft(world);
    }
}

struct ErrorCase {
    const char* name;
    Json world;
    std::vector<std::string> args;
    std::string out;
};

std::ostream& operator<<(std::ostream& out, const ErrorCase& c) { return out << c.name; }

class CaptureRefuses : public ::testing::TestWithParam<ErrorCase> {};

// The usage reply, with what was wrong as its detail.
std::string usage(const std::string& detail) {
    return "{\"error\":\"usage: loopwire capture [--rate HZ] [--channels 1|2] [--format f32le|s16le] [--mic] [--output FILE] "
           "[--duration SECONDS] [--levels] [--exclude-pid PID]... "
           "[--exclude-tree PID]... [--include-pid PID]...\",\"detail\":\"" + detail + "\"}\n";
}

// Before the start: one error line, exit 1, and nothing of the tool's left.
TEST_P(CaptureRefuses, WithOneLineAndNothingLeft) {
    World world(GetParam().world);
    std::vector<std::string> args = {"capture"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    ToolRun run = world.run(args);
    EXPECT_EQ(run.out, GetParam().out);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.lines("io-start").empty() || run.lines("io-start")[0]["status"] != 0);
    if (GetParam().out.rfind("{\"error\":\"usage: ", 0) == 0) {
        EXPECT_TRUE(run.trace.empty()) << "options refused after the audio system was asked";
    } else {
        expectNothingLeft(world);
    }
}

Json withFault(const char* key, Json status) {
    return with(playing({tone(501, 1, 440, -6)}), {{"faults", {{key, std::move(status)}}}});
}

INSTANTIATE_TEST_SUITE_P(
    Errors, CaptureRefuses,
    ::testing::Values(
        ErrorCase{"no_taps", with(playing({}), {{"tapsAvailable", false}}), {},
                  "{\"error\":\"capture needs macOS 14.2 or later\"}\n"},
        ErrorCase{"tap_refused", withFault("tapCreate", "nope"), {}, "{\"error\":\"tap failed (status 1852797029)\"}\n"},
        ErrorCase{"aggregate_refused", withFault("create", -50), {}, "{\"error\":\"aggregate failed (status -50)\"}\n"},
        ErrorCase{"start_refused", withFault("ioStart", "stop"), {}, "{\"error\":\"start failed (status 1937010544)\"}\n"},
        ErrorCase{"rate_too_low", playing({}), {"--rate", "7999"}, usage("--rate 7999: a whole number from 8000 to 192000")},
        ErrorCase{"rate_too_high", playing({}), {"--rate", "192001"}, usage("--rate 192001: a whole number from 8000 to 192000")},
        ErrorCase{"rate_twice", playing({}), {"--rate", "48000", "--rate", "44100"}, usage("--rate: given twice")},
        ErrorCase{"rate_with_equals", playing({}), {"--rate=44100"}, usage("--rate=44100: write the value after a space")},
        ErrorCase{"three_channels", playing({}), {"--channels", "3"}, usage("--channels 3: 1 or 2")},
        ErrorCase{"unknown_format", playing({}), {"--format", "s24le"}, usage("--format s24le: f32le or s16le")},
        ErrorCase{"option_without_value", playing({}), {"--exclude-pid"}, usage("--exclude-pid: needs a value")},
        ErrorCase{"pid_not_a_number", playing({}), {"--exclude-tree", "12abc"},
                  usage("--exclude-tree 12abc: a pid, a whole number from 1 to 2147483647")},
        ErrorCase{"include_with_exclude", playing({}), {"--include-pid", "5", "--exclude-pid", "6"},
                  usage("--include-pid: not with --exclude-pid or --exclude-tree")},
        ErrorCase{"unknown_option", playing({}), {"--loud"}, usage("--loud: no such option")},
        ErrorCase{"levels_twice", playing({}), {"--levels", "--levels"}, usage("--levels: given twice")},
        ErrorCase{"duration_of_four_decimals", playing({}), {"--duration", "1.2345"},
                  usage("--duration 1.2345: seconds above 0 and at most 86400, with at most three decimals")},
        ErrorCase{"duration_past_a_day", playing({}), {"--duration", "86400.001"},
                  usage("--duration 86400.001: seconds above 0 and at most 86400, with at most three decimals")},
        ErrorCase{"duration_zero", playing({}), {"--duration", "0"},
                  usage("--duration 0: seconds above 0 and at most 86400, with at most three decimals")},
        ErrorCase{"output_empty", playing({}), {"--output", ""}, usage("--output: needs a file's path")},
        ErrorCase{"a_quote_in_the_option", playing({}), {"--lo\"ud"}, usage("--lo\\\"ud: no such option")}),
    [](const auto& info) { return std::string(info.param.name); });

// A reader that falls behind costs dropped frames, counted, and never a
// stalled callback: the IO proc is given every buffer on time.
TEST(CaptureReaders, ASlowReaderGetsDroppedFramesNotAStall) {
    World world(playing({tone(501, 1, 440, -6)}));
    Capture c = startCapture(world, {}, 8);
    c.readFor(50);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // reads nothing meanwhile
    ::kill(c.pid, SIGTERM);
    c.finish();
    uint64_t dropped = 0;
    for (const Json& e : events(c.err())) {
        if (e["event"] == "dropped") dropped += e["frames"].get<uint64_t>();
    }
    EXPECT_GT(dropped, 0u) << c.err();
    uint64_t delivered = 0;
    for (const Json& line : readTrace(world.tracePath())) {
        if (line["op"] == "io-stop") delivered += line["frames"].get<uint64_t>();
    }
    // 1.5 s at eight times speed is 12 s of sound; every buffer of it came.
    EXPECT_GT(delivered, 48000u * 11);
}

long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// An hour of sound at 720 times speed: the frames keep with the clock, and
// the memory does not grow. Read until an hour has come, however long a slow
// build takes for it.
TEST(CaptureReaders, AnHourKeepsTheFrameCountWithTheClock) {
    Json quiet = playing({});
    quiet["devices"][0]["ioBufferFrames"] = 4096;
    World world(quiet);
    Capture c = startCapture(world, {"--channels", "1", "--format", "s16le"}, 720);
    constexpr uint64_t kHour = 48000ull * 3600;
    uint64_t bytes = 0;
    long early = -1;
    char buffer[1 << 16];
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (bytes / 2 < kHour && std::chrono::steady_clock::now() < until) {
        const ssize_t n = ::read(c.out, buffer, sizeof buffer);
        if (n <= 0) break;
        bytes += static_cast<uint64_t>(n);
        if (early < 0 && bytes / 2 > kHour / 10) early = residentKiB(c.pid);
    }
    const long late = residentKiB(c.pid);
    ::kill(c.pid, SIGTERM);
    c.finish();
    ASSERT_GE(bytes / 2, kHour) << "an hour of sound did not come within 120 s";
    std::vector<Json> said = events(c.err());
    ASSERT_FALSE(said.empty());
    // At 720 times speed a second of audio is 1.4 ms: a loaded machine that
    // leaves the IO thread unscheduled longer is a stall, rebuilt, and its
    // lost time is silence in the stream.
    uint64_t dropped = 0, gap = 0;
    for (const Json& e : said) {
        if (e["event"] == "dropped") dropped += e["frames"].get<uint64_t>();
        if (e["event"] == "gap") gap += e["frames"].get<uint64_t>();
    }
    uint64_t delivered = 0;
    for (const Json& line : readTrace(world.tracePath())) {
        if (line["op"] == "io-stop") delivered += line["frames"].get<uint64_t>();
    }
    EXPECT_EQ(said.back()["frames"].get<uint64_t>() + dropped, delivered + gap);
    ASSERT_GT(early, 0);
    EXPECT_LT(late - early, 4096) << early << " KiB, then " << late << " KiB";
}

}  // namespace
