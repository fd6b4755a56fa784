// The PulseAudio build's capture against a real audio server: a private
// PulseAudio, or PipeWire through pipewire-pulse, each started once for the
// whole group (ctest runs the group once per server) with two null sinks, 48
// and 44.1 kHz. Tones come from players, one process each, and are measured
// by ear in what the tool wrote.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <regex>

#include "support/audio_server.h"
#include "support/capture_run.h"

namespace {

using namespace testing_support;

const std::string kTool = LOOPWIRE_PULSE_TOOL;
const std::string kPausedPlayer = LOOPWIRE_PAUSED_PLAYER;

// One server of each kind for the whole process, started on first use.
AudioServer& server(ServerKind kind) {
    static std::map<ServerKind, std::unique_ptr<AudioServer>> servers;
    std::unique_ptr<AudioServer>& each = servers[kind];
    if (!each) {
        each = std::make_unique<AudioServer>(kind);
        if (!each->start()) ADD_FAILURE() << serverName(kind) << " did not answer: " << readText(each->dir().file("server.log"));
    }
    return *each;
}

uint64_t monotonicNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

double dB(double amplitude) { return 20 * std::log10(std::max(amplitude, 1e-9)); }

// The level of a tone near the stream's end, in dB: the median of six
// quarter seconds, so that a glitch of a real server's scheduling (a
// PipeWire cycle late on a loaded machine) does not decide it. Empty when
// the stream is shorter than a second and a half.
std::optional<double> levelAtEnd(const std::vector<float>& samples, int channels, uint32_t rate, double hz) {
    const size_t quarter = static_cast<size_t>(rate / 4) * static_cast<size_t>(channels);
    if (samples.size() < 6 * quarter) return std::nullopt;
    std::vector<double> levels;
    for (size_t i = 0; i < 6; ++i) {
        const auto from = samples.end() - static_cast<std::ptrdiff_t>((6 - i) * quarter);
        levels.push_back(dB(amplitudeAt(std::vector<float>(from, from + static_cast<std::ptrdiff_t>(quarter)), channels, rate, hz)));
    }
    std::sort(levels.begin(), levels.end());
    return (levels[2] + levels[3]) / 2;
}

// The runs of exact zeros in a stereo stream, at least 5 ms long, that no
// gap event covers, after its first sound (what comes before is its start):
// while something plays, each is a hole that the tool did not report.
std::vector<std::pair<size_t, size_t>> unreportedHoles(const std::vector<float>& samples, const std::vector<Json>& said) {
    std::vector<std::pair<uint64_t, uint64_t>> gaps;
    for (const Json& e : said) {
        if (e["event"] == "gap") gaps.emplace_back(e["frame"].get<uint64_t>(), e["frame"].get<uint64_t>() + e["frames"].get<uint64_t>());
    }
    std::vector<std::pair<size_t, size_t>> holes;
    const size_t frames = samples.size() / 2;
    size_t f = 0;
    while (f < frames && samples[2 * f] == 0.0f && samples[2 * f + 1] == 0.0f) ++f;
    while (f < frames) {
        if (samples[2 * f] != 0.0f || samples[2 * f + 1] != 0.0f) {
            ++f;
            continue;
        }
        const size_t from = f;
        while (f < frames && samples[2 * f] == 0.0f && samples[2 * f + 1] == 0.0f) ++f;
        const bool covered = std::any_of(gaps.begin(), gaps.end(), [&](const auto& g) { return g.first <= from + 48 && f <= g.second + 48; });
        if (f - from >= 240 && !covered) holes.emplace_back(from, f - from);
    }
    return holes;
}

std::string describe(const std::vector<std::pair<size_t, size_t>>& holes) {
    std::string text;
    for (const auto& [at, frames] : holes) text += " " + std::to_string(frames) + " frames at " + std::to_string(at) + ";";
    return text;
}

// Every run of zeros in a 48 kHz stereo stream has its gap event, and from
// its first frame to the stop at `stoppedAt` the stream is as long as the
// time that passed, within 1%.
void expectEveryHoleSaidAndTheClockKept(const std::vector<float>& samples, const std::vector<Json>& said, uint64_t stoppedAt,
                                        const std::string& err) {
    const auto holes = unreportedHoles(samples, said);
    EXPECT_TRUE(holes.empty()) << "zeros with no gap event:" << describe(holes) << "\n" << err;
    const double heard = static_cast<double>(stoppedAt - said.front()["hostTimeNs"].get<uint64_t>()) / 1e9 * 48000;
    EXPECT_NEAR(static_cast<double>(said.back()["frames"].get<uint64_t>()), heard, heard * 0.01) << err;
}

// The two ways the system's part is recorded: the whole monitor, and one
// stream for each program let in (pid 1 left out, which plays nothing).
struct ModeCase {
    const char* name;
    std::vector<std::string> args;
};
const ModeCase kModes[] = {{"whole sink", {}}, {"pid mode", {"--exclude-pid", "1"}}};

class PulseCapture : public ::testing::TestWithParam<ServerKind> {
protected:
    void SetUp() override {
        if (std::optional<std::string> missing = serverMissing(GetParam())) GTEST_SKIP() << *missing;
        ASSERT_TRUE(audio().reset()) << "the server's sinks could not be set up";
    }
    void TearDown() override {
        if (!serverMissing(GetParam())) audio().stopPlayers();
    }
    AudioServer& audio() { return server(GetParam()); }
    Capture start(const std::vector<std::string>& args, bool stdinPipe = false) {
        return launchCapture(kTool, args, audio().environment(), audio().dir().file("stderr.txt"), stdinPipe);
    }
    // Nothing of the run is left on the server.
    void expectNothingLeft() {
        std::string outputs;
        for (int tries = 0; tries < 20; ++tries) {
            outputs = audio().pactl({"list", "short", "source-outputs"});
            if (outputs.empty()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(outputs, "") << "a record stream was left on the server";
    }
    // The null-sink module that made `sink`, for unloading it.
    std::string moduleOf(const std::string& sink) {
        std::istringstream modules(audio().pactl({"list", "short", "modules"}));
        for (std::string line; std::getline(modules, line);) {
            if (line.find("sink_name=" + sink) != std::string::npos) return line.substr(0, line.find('\t'));
        }
        return "";
    }
};

struct FormatCase {
    const char* name;
    std::vector<std::string> args;
    uint32_t rate;
    int channels;
    bool s16;
};

// A tone at its level and pitch, in the format asked for; `started` says
// the sink's own rate and channels, whatever rate the server hands over.
TEST_P(PulseCapture, StreamsTheToneAtItsLevel) {
    for (const FormatCase& format : {FormatCase{"48 kHz stereo f32le", {}, 48000, 2, false},
                                     FormatCase{"16 kHz mono s16le", {"--rate", "16000", "--channels", "1", "--format", "s16le"}, 16000, 1, true}}) {
        SCOPED_TRACE(format.name);
        audio().play(440, -6);
        ASSERT_TRUE(audio().playersHeard());
        Capture c = start(format.args);
        c.readPcm(static_cast<size_t>(format.rate) * static_cast<size_t>(format.channels) * (format.s16 ? 2 : 4) * 5 / 2);
        ::kill(c.pid, SIGTERM);
        ASSERT_EQ(c.finish(), 0) << c.err();
        EXPECT_EQ(c.firstLine(), "{\"sampleRate\":" + std::to_string(format.rate) + ",\"channels\":" +
                                     std::to_string(format.channels) + ",\"format\":\"" + (format.s16 ? "s16le" : "f32le") +
                                     "\"}\n");
        const std::vector<float> samples = format.s16 ? shorts(c.pcm()) : floats(c.pcm());
        const std::optional<double> at440 = levelAtEnd(samples, format.channels, format.rate, 440);
        ASSERT_TRUE(at440) << c.err();
        EXPECT_NEAR(*at440, -6, 0.5);
        EXPECT_LT(*levelAtEnd(samples, format.channels, format.rate, 1000), -60);
        const std::vector<Json> said = events(c.err());
        ASSERT_FALSE(said.empty());
        EXPECT_EQ(said.front()["event"], "started");
        EXPECT_EQ(said.front()["sourceRate"], 48000);
        EXPECT_EQ(said.front()["sourceChannels"], 2);
        EXPECT_EQ(said.back()["event"], "stopped");
        audio().stopPlayers();
        expectNothingLeft();
    }
}

struct WhoCase {
    const char* name;
    // The options, given the players of 440 Hz and of 1000 Hz.
    std::vector<std::string> (*args)(const AudioServer::Player& a440, const AudioServer::Player& a1000);
    bool hears440, hears1000;
};

// Who is heard: a process left out by its pid, by its parent's tree, or the
// one process taken in; one record stream for each sink input let in.
TEST_P(PulseCapture, LeavesOutOrTakesInTheProcessesNamed) {
    const WhoCase cases[] = {
        {"--exclude-pid", [](const auto&, const auto& b) { return std::vector<std::string>{"--exclude-pid", std::to_string(b.child)}; },
         true, false},
        {"--exclude-tree", [](const auto&, const auto& b) { return std::vector<std::string>{"--exclude-tree", std::to_string(b.pid)}; },
         true, false},
        {"--include-pid", [](const auto&, const auto& b) { return std::vector<std::string>{"--include-pid", std::to_string(b.child)}; },
         false, true},
    };
    for (const WhoCase& who : cases) {
        SCOPED_TRACE(who.name);
        const AudioServer::Player a = audio().play(440, -12), b = audio().play(1000, -12);
        ASSERT_TRUE(audio().playersHeard());
        Capture c = start(who.args(a, b));
        c.readPcm(48000u * 2 * 4 * 3);
        ::kill(c.pid, SIGTERM);
        ASSERT_EQ(c.finish(), 0) << c.err();
        const std::vector<float> samples = floats(c.pcm());
        ASSERT_TRUE(levelAtEnd(samples, 2, 48000, 440)) << c.err();
        const double at440 = *levelAtEnd(samples, 2, 48000, 440), at1000 = *levelAtEnd(samples, 2, 48000, 1000);
        if (who.hears440) {
            EXPECT_NEAR(at440, -12, 0.5);
        } else {
            EXPECT_LT(at440, -60);
        }
        if (who.hears1000) {
            EXPECT_NEAR(at1000, -12, 0.5);
        } else {
            EXPECT_LT(at1000, -60);
        }
        audio().stopPlayers();
        expectNothingLeft();
    }
}

// A switch of the default sink from 48 kHz to 44.1 kHz, in both modes: the
// stream follows it, rebuilt on the new monitor, with a format event and a
// gap under 200 ms, every hole said; the tone keeps its pitch and the frame
// count keeps the clock. The new sink is idle until the player moves to it,
// so that it renders far ahead (a null sink 2 s at a time).
TEST_P(PulseCapture, FollowsASwitchOfTheDefaultSink) {
    for (const ModeCase& mode : kModes) {
        SCOPED_TRACE(mode.name);
        ASSERT_TRUE(audio().reset());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        audio().play(440, -6);
        ASSERT_TRUE(audio().playersHeard());
        Capture c = start(mode.args);
        c.readPcm(48000u * 2 * 4 * 3 / 2);
        audio().pactl({"set-default-sink", "slow"});
        c.readPcm(48000u * 2 * 4 * 5);
        const uint64_t stoppedAt = monotonicNs();
        ::kill(c.pid, SIGTERM);
        ASSERT_EQ(c.finish(), 0) << c.err();
        const std::vector<Json> said = events(c.err());
        std::vector<std::string> rebuilt;
        std::vector<Json> formats;
        uint64_t gap = 0;
        for (const Json& e : said) {
            if (e["event"] == "rebuilt") rebuilt.push_back(e["reason"]);
            if (e["event"] == "format") formats.push_back(e);
            if (e["event"] == "gap") gap += e["frames"].get<uint64_t>();
        }
        EXPECT_EQ(rebuilt, std::vector<std::string>{"default-output"}) << c.err();
        ASSERT_EQ(formats.size(), 1u) << c.err();
        EXPECT_EQ(formats[0]["sourceRate"], 44100);
        EXPECT_EQ(formats[0]["sourceChannels"], 2);
        EXPECT_LT(gap, 48000u / 5) << "the switch lost " << gap / 48.0 << " ms\n" << c.err();
        const std::vector<float> samples = floats(c.pcm());
        ASSERT_TRUE(levelAtEnd(samples, 2, 48000, 440));
        EXPECT_NEAR(*levelAtEnd(samples, 2, 48000, 440), -6, 0.5);
        EXPECT_LT(*levelAtEnd(samples, 2, 48000, 440 * 44100.0 / 48000), -30) << "the tone lost its pitch";
        expectEveryHoleSaidAndTheClockKept(samples, said, stoppedAt, c.err());
        audio().stopPlayers();
        expectNothingLeft();
    }
}

// The sink being recorded is removed: rebuilt on the sink that is the
// default then, the tone back.
TEST_P(PulseCapture, RebuildsWhenTheSinkIsRemoved) {
    audio().play(440, -6);
    ASSERT_TRUE(audio().playersHeard());
    Capture c = start({});
    c.readPcm(48000u * 2 * 4);
    const std::string module = moduleOf("fast");
    ASSERT_FALSE(module.empty());
    audio().pactl({"unload-module", module});
    c.readPcm(48000u * 2 * 4 * 4);
    ::kill(c.pid, SIGTERM);
    ASSERT_EQ(c.finish(), 0) << c.err();
    std::vector<std::string> rebuilt;
    for (const Json& e : events(c.err())) {
        if (e["event"] == "rebuilt") rebuilt.push_back(e["reason"]);
    }
    EXPECT_EQ(rebuilt, std::vector<std::string>{"device-gone"}) << c.err();
    const std::vector<float> samples = floats(c.pcm());
    ASSERT_TRUE(levelAtEnd(samples, 2, 48000, 440));
    EXPECT_NEAR(*levelAtEnd(samples, 2, 48000, 440), -6, 0.5) << c.err();
    expectNothingLeft();
}

// The server killed and started again, outright or after it hung for
// three seconds (stopped: the tool's stall watch rebuilds while it cannot
// answer): silence for the time it was away, one rebuild, and the new
// server's sound.
TEST_P(PulseCapture, ComesBackWhenTheServerIsKilledAndStartedAgain) {
    struct Way {
        const char* name;
        std::chrono::milliseconds hungFor;
        std::vector<std::string> reasons;  // what the one rebuild may be named
    };
    for (const Way& way : {Way{"killed", std::chrono::milliseconds(0), {"service-restarted"}},
                           Way{"hung, then killed", std::chrono::milliseconds(3000), {"stalled", "service-restarted"}}}) {
        SCOPED_TRACE(way.name);
        ASSERT_TRUE(audio().reset());
        audio().play(440, -6);
        ASSERT_TRUE(audio().playersHeard());
        Capture c = start({});
        c.readPcm(48000u * 2 * 4);
        audio().stopPlayers();
        if (way.hungFor.count() > 0) {
            audio().hang();
            std::this_thread::sleep_for(way.hungFor);
        }
        audio().stop(SIGKILL);
        ASSERT_TRUE(audio().start()) << readText(audio().dir().file("server.log"));
        audio().play(1000, -6);
        ASSERT_TRUE(audio().playersHeard());
        // The time away is written as zeros when the rebuild comes: three
        // seconds of the new server counted from its frame.
        ASSERT_TRUE(c.readUntilSaid("rebuilt")) << c.err();
        const uint64_t back = eventsNamed(c.err(), "rebuilt").front()["frame"].get<uint64_t>();
        c.readPcm(static_cast<size_t>(back + 48000u * 3) * 2 * 4);
        ::kill(c.pid, SIGTERM);
        ASSERT_EQ(c.finish(), 0) << c.err();
        std::vector<std::string> rebuilt;
        uint64_t gap = 0;
        for (const Json& e : events(c.err())) {
            if (e["event"] == "rebuilt") rebuilt.push_back(e["reason"]);
            if (e["event"] == "gap") gap += e["frames"].get<uint64_t>();
        }
        ASSERT_EQ(rebuilt.size(), 1u) << c.err();
        EXPECT_NE(std::find(way.reasons.begin(), way.reasons.end(), rebuilt[0]), way.reasons.end()) << c.err();
        EXPECT_GT(gap, 0u) << "the time the server was away is silence in the stream";
        const std::vector<float> samples = floats(c.pcm());
        ASSERT_TRUE(levelAtEnd(samples, 2, 48000, 1000));
        EXPECT_NEAR(*levelAtEnd(samples, 2, 48000, 1000), -6, 0.5) << c.err();
        expectNothingLeft();
    }
}

// A server that stays away: silence for the clock while the tool retries,
// then after 30 s an error event and exit 1, nothing left behind.
TEST_P(PulseCapture, GivesUpOnAServerAwayFor30Seconds) {
    Capture c = start({});
    c.readPcm(48000u * 2 * 4);
    audio().stop(SIGKILL);
    const auto stopped = std::chrono::steady_clock::now();
    const int status = c.finish();
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
    ASSERT_TRUE(audio().start()) << readText(audio().dir().file("server.log"));
    EXPECT_EQ(status, 1) << c.err();
    EXPECT_GT(waited, 29.0);
    EXPECT_LT(waited, 40.0);
    const std::vector<Json> said = events(c.err());
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said.back(), Json::parse(R"({"event":"error","message":"the audio server could not be reached for 30 s"})"));
}

// Every way to stop ends the run within a second, exit 0, the reason named,
// and nothing left on the server.
TEST_P(PulseCapture, EveryWayToStopLeavesNothing) {
    for (const std::string how : {"SIGTERM", "SIGINT", "SIGHUP", "stdin", "duration"}) {
        SCOPED_TRACE(how);
        Capture c = start(how == "duration" ? std::vector<std::string>{"--duration", "1.5"} : std::vector<std::string>{},
                          how == "stdin");
        c.readPcm(48000u * 2 * 4 / 2);
        const auto stopped = std::chrono::steady_clock::now();
        if (how == "SIGTERM") ::kill(c.pid, SIGTERM);
        if (how == "SIGINT") ::kill(c.pid, SIGINT);
        if (how == "SIGHUP") ::kill(c.pid, SIGHUP);
        if (how == "stdin") {
            ::close(c.in);
            c.in = -1;
        }
        ASSERT_EQ(c.finish(), 0) << c.err();
        if (how != "duration") {
            EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(1));
        }
        const std::vector<Json> said = events(c.err());
        ASSERT_FALSE(said.empty());
        EXPECT_EQ(said.back()["event"], "stopped");
        const std::string reason = how == "stdin" ? "stdin" : how == "duration" ? "duration" : "signal";
        EXPECT_EQ(said.back()["reason"], reason);
        if (how == "duration") {
            EXPECT_EQ(said.back()["frames"], 72000);
        }
        expectNothingLeft();
    }
}

// With the default source the default sink's monitor, both parts carry one
// stream: a click played once lands in both, and any offset between them is
// the tool's own, within 1 ms.
TEST_P(PulseCapture, TheMicAndTheSystemAlignOnOneStream) {
    // The server takes its new default in its own time (PipeWire's session
    // manager does): the capture starts once it says so.
    bool set = false;
    for (int tries = 0; tries < 100 && !set; ++tries) {
        audio().pactl({"set-default-source", "fast.monitor"});
        set = audio().pactl({"get-default-source"}).rfind("fast.monitor", 0) == 0;
        if (!set) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(set) << "the default source did not become fast.monitor";
    audio().play(100, -40, 250);
    ASSERT_TRUE(audio().playersHeard());
    Capture c = start({"--mic", "--channels", "1", "--rate", "16000"});
    c.readPcm(16000u * 2 * 4 * 3);
    ::kill(c.pid, SIGTERM);
    ASSERT_EQ(c.finish(), 0) << c.err();
    EXPECT_EQ(c.firstLine(), "{\"sampleRate\":16000,\"channels\":2,\"format\":\"f32le\",\"layout\":[\"system\",\"mic\"]}\n");
    const std::vector<float> samples = floats(c.pcm());
    std::vector<size_t> system, mic;
    for (size_t f = 0; f + 1 < samples.size() / 2; ++f) {
        if (std::fabs(samples[2 * f]) > 0.1f && (system.empty() || f > system.back() + 100)) system.push_back(f);
        if (std::fabs(samples[2 * f + 1]) > 0.1f && (mic.empty() || f > mic.back() + 100)) mic.push_back(f);
    }
    // After the first second, every click of the system's part has one in
    // the mic's.
    size_t matched = 0;
    for (size_t at : system) {
        if (at < 16000) continue;
        const bool found = std::any_of(mic.begin(), mic.end(), [&](size_t m) { return m + 16 >= at && m <= at + 16; });
        EXPECT_TRUE(found) << "the click at frame " << at << " is not within 1 ms in the mic's part";
        matched += found ? 1 : 0;
    }
    std::string heard;
    for (size_t i = 0; i < mic.size() && i < 12; ++i) heard += " " + std::to_string(mic[i]);
    EXPECT_GE(matched, 4u) << "the mic's clicks:" << heard << "\n" << c.err();
    const std::vector<Json> said = events(c.err());
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said.front()["micRate"], 48000);
    expectNothingLeft();
}

// On an idle sink, which a null sink is while nothing plays (it renders 2 s
// ahead at a time), the first frame comes within 200 ms of launch, in both
// modes, three runs each.
TEST_P(PulseCapture, StartsWithinAFifthOfASecondOnAnIdleSink) {
    for (const ModeCase& mode : kModes) {
        for (int run = 0; run < 3; ++run) {
            SCOPED_TRACE(std::string(mode.name) + ", run " + std::to_string(run));
            // Long enough for the sink to go back to rendering far ahead.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const uint64_t launched = monotonicNs();
            Capture c = start(mode.args);
            c.readPcm(1);
            const uint64_t first = monotonicNs();
            ::kill(c.pid, SIGTERM);
            ASSERT_EQ(c.finish(), 0) << c.err();
            ASSERT_FALSE(c.pcm().empty()) << c.err();
            const double ms = static_cast<double>(first - launched) / 1e6;
            std::printf("%s, %s: the first frame %.1f ms after launch\n", serverName(GetParam()), mode.name, ms);
            EXPECT_LT(ms, 200) << c.err();
            expectNothingLeft();
        }
    }
}

// The voluntary switches of a process's own threads, its main thread and
// its writer (the audio libraries' threads are others, which may inherit the
// process's name), and a line for each thread for a message.
struct Switches {
    uint64_t own = 0;
    uint64_t ticks = 0;     // the CPU time of all its threads, in clock ticks
    int writers = 0;        // threads named as the writer is
    std::string threads;
};
Switches switchesOf(pid_t pid) {
    Switches switches;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
        std::string name = readText(task.path() / "comm");
        name.erase(name.find_last_not_of('\n') + 1);
        uint64_t voluntary = 0;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) voluntary = std::stoull(line.substr(line.find(':') + 1));
        }
        const bool main = task.path().filename() == std::to_string(pid);
        if (name == "loopwire-writer") ++switches.writers;
        if (main || name == "loopwire-writer") switches.own += voluntary;
        // utime and stime, the 14th and 15th fields, after the name in parentheses.
        const std::string text = readText(task.path() / "stat");
        std::istringstream stat(text.substr(text.rfind(')') + 2));
        std::vector<std::string> fields{std::istream_iterator<std::string>(stat), std::istream_iterator<std::string>()};
        if (fields.size() > 12) switches.ticks += std::stoull(fields[11]) + std::stoull(fields[12]);
        switches.threads += " " + name + ":" + std::to_string(voluntary);
    }
    return switches;
}

// What it costs to record: beyond the audio library's thread, which the
// server's fragments wake, the tool's own threads wake at most once a
// fragment (20 ms), in both modes, while a player plays, and all its
// threads use little of a core (a thread that spins without sleeping wakes
// seldom too; the writer's passes may run on the library's thread).
TEST_P(PulseCapture, WakesItsOwnThreadsAtMostOnceAFragment) {
    for (const ModeCase& mode : kModes) {
        SCOPED_TRACE(mode.name);
        audio().play(440, -6);
        ASSERT_TRUE(audio().playersHeard());
        std::vector<std::string> args = {"--rate", "16000", "--channels", "1", "--format", "s16le"};
        args.insert(args.end(), mode.args.begin(), mode.args.end());
        Capture c = start(args);
        c.readPcm(16000 * 2);  // a second: the start is not what is measured
        const Switches before = switchesOf(c.pid);
        const uint64_t from = monotonicNs();
        c.readPcm(c.pcm().size() + 16000 * 2 * 3);
        const Switches after = switchesOf(c.pid);
        const double seconds = static_cast<double>(monotonicNs() - from) / 1e9;
        ::kill(c.pid, SIGTERM);
        ASSERT_EQ(c.finish(), 0) << c.err();
        const double perSecond = static_cast<double>(after.own - before.own) / seconds;
        const double cpu = static_cast<double>(after.ticks - before.ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds;
        std::printf("%s, %s: the tool's own threads woke %.1f times a second; all its threads, %.2f%% of a core\n", serverName(GetParam()),
                    mode.name, perSecond, 100 * cpu);
        EXPECT_EQ(after.writers, 1) << after.threads;
        EXPECT_LE(perSecond, 50) << "before:" << before.threads << "\nafter:" << after.threads;
        EXPECT_LT(cpu, 0.05);
        audio().stopPlayers();
        expectNothingLeft();
    }
}

// A reader that stops reading for longer than the ring holds (about five
// seconds at 48 kHz stereo): what falls out is counted in `dropped`, the
// frames written and those dropped together keep the clock, and the tone
// comes back. With libpulse the writing passes from libpulse's thread to
// the writer thread while the reader has no room, and back.
TEST_P(PulseCapture, AReaderThatStopsReadingCostsCountedFramesOnly) {
    audio().play(440, -12);
    ASSERT_TRUE(audio().playersHeard());
    Capture c = start({});
    c.readPcm(48000u * 2 * 4);  // a second
    std::this_thread::sleep_for(std::chrono::seconds(7));
    c.readPcm(c.pcm().size() + 48000u * 2 * 4 * 8);  // what the ring held, then the live stream
    const uint64_t stoppedAt = monotonicNs();
    ::kill(c.pid, SIGTERM);
    ASSERT_EQ(c.finish(), 0) << c.err();
    const std::vector<Json> said = events(c.err());
    ASSERT_FALSE(said.empty());
    uint64_t dropped = 0;
    for (const Json& e : said) {
        if (e["event"] == "dropped") dropped += e["frames"].get<uint64_t>();
    }
    EXPECT_GT(dropped, 48000u / 2) << c.err();
    const double heard = static_cast<double>(stoppedAt - said.front()["hostTimeNs"].get<uint64_t>()) / 1e9 * 48000;
    EXPECT_NEAR(static_cast<double>(said.back()["frames"].get<uint64_t>() + dropped), heard, heard * 0.01) << c.err();
    const std::vector<float> samples = floats(c.pcm());
    ASSERT_TRUE(levelAtEnd(samples, 2, 48000, 440)) << c.err();
    EXPECT_NEAR(*levelAtEnd(samples, 2, 48000, 440), -12, 0.5) << c.err();
    audio().stopPlayers();
    expectNothingLeft();
}

// `silent` is 3 s of exact zeros while something that is recorded plays: a
// player of exact zeros is said, a paused player (its stream corked) is
// not, for nothing plays.
struct QuietCase {
    const char* name;
    bool paused;
    bool silentSaid;
};
TEST_P(PulseCapture, SaysSilentOnlyWhileAPlayerPlays) {
    for (const QuietCase& quiet : {QuietCase{"a player of exact zeros", false, true}, QuietCase{"a paused player", true, false}}) {
        SCOPED_TRACE(quiet.name);
        if (quiet.paused) {
            audio().playProgram({kPausedPlayer});
        } else {
            audio().play(440, -INFINITY);
        }
        ASSERT_TRUE(audio().playersHeard());
        EXPECT_EQ(audio().pactl({"list", "sink-inputs"}).find("Corked: yes") != std::string::npos, quiet.paused);
        Capture c = start({});
        c.readPcm(48000u * 2 * 4 * 5);
        ASSERT_GE(c.pcm().size(), size_t{48000} * 2 * 4 * 5) << c.err();
        ::kill(c.pid, SIGTERM);
        ASSERT_EQ(c.finish(), 0) << c.err();
        const std::vector<Json> said = events(c.err());
        const bool silent = std::any_of(said.begin(), said.end(), [](const Json& e) { return e["event"] == "silent"; });
        EXPECT_EQ(silent, quiet.silentSaid) << c.err();
        audio().stopPlayers();
        expectNothingLeft();
    }
}

// A player that starts after the capture is heard from within its first
// 100 ms (PulseAudio itself loses the first 9 to 15 ms of a new stream on a
// monitor, parec's too), placed when it was in the air, well within half a
// second of its launch, with every hole said. It clicks every 250 ms from
// its first frame: the first sound is a click, or the first click heard
// comes more than 150 ms after it, only if that sound is from its first
// 100 ms.
TEST_P(PulseCapture, HearsAPlayerThatStartsLaterFromItsFirst100Ms) {
    for (const ModeCase& mode : kModes) {
        SCOPED_TRACE(mode.name);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Capture c = start(mode.args);
        c.readPcm(48000u * 2 * 4);
        const uint64_t launched = monotonicNs();
        audio().play(440, -12, 250);
        c.readPcm(48000u * 2 * 4 * 3);
        ::kill(c.pid, SIGTERM);
        ASSERT_EQ(c.finish(), 0) << c.err();
        const std::vector<float> samples = floats(c.pcm());
        const std::vector<Json> said = events(c.err());
        ASSERT_FALSE(said.empty());
        const size_t frames = samples.size() / 2;
        size_t onset = 0, click = 0;
        while (onset < frames && std::fabs(samples[2 * onset]) < 1e-4f) ++onset;
        while (click < frames && std::fabs(samples[2 * click]) < 0.5f) ++click;
        ASSERT_LT(click, frames) << "the player is not in the stream\n" << c.err();
        const double heardAt = static_cast<double>(said.front()["hostTimeNs"].get<uint64_t>()) + static_cast<double>(onset) * 1e9 / 48000;
        const double afterMs = (heardAt - static_cast<double>(launched)) / 1e6;
        // The first sound a click: the player's first frame.
        const double lostMs = click == onset ? 0 : 250 - static_cast<double>(click - onset) / 48;
        std::printf("%s, %s: the player heard %.1f ms after its launch, its first %.1f ms lost\n", serverName(GetParam()),
                    mode.name, afterMs, lostMs);
        EXPECT_GT(afterMs, 0) << "placed before the player was launched";
        EXPECT_LT(afterMs, 500) << c.err();
        EXPECT_LT(lostMs, 100) << c.err();
        ASSERT_TRUE(levelAtEnd(samples, 2, 48000, 440));
        const auto holes = unreportedHoles(samples, said);
        EXPECT_TRUE(holes.empty()) << "zeros with no gap event:" << describe(holes) << "\n" << c.err();
        audio().stopPlayers();
        expectNothingLeft();
    }
}

// The sink suspended for a second and resumed (pactl suspend-sink), in both
// modes: the tone comes back, the time it was away is a gap or a rebuild's
// gap, never zeros without a word, and the stream keeps the clock.
TEST_P(PulseCapture, RecoversFromASuspendOfTheSink) {
    for (const ModeCase& mode : kModes) {
        SCOPED_TRACE(mode.name);
        audio().play(440, -12);
        ASSERT_TRUE(audio().playersHeard());
        Capture c = start(mode.args);
        c.readPcm(48000u * 2 * 4);
        audio().pactl({"suspend-sink", "fast", "1"});
        std::this_thread::sleep_for(std::chrono::seconds(1));
        audio().pactl({"suspend-sink", "fast", "0"});
        c.readPcm(c.pcm().size() + 48000u * 2 * 4 * 3);
        const uint64_t stoppedAt = monotonicNs();
        ::kill(c.pid, SIGTERM);
        ASSERT_EQ(c.finish(), 0) << c.err();
        const std::vector<float> samples = floats(c.pcm());
        const std::vector<Json> said = events(c.err());
        ASSERT_FALSE(said.empty());
        ASSERT_TRUE(levelAtEnd(samples, 2, 48000, 440)) << c.err();
        EXPECT_NEAR(*levelAtEnd(samples, 2, 48000, 440), -12, 0.5) << "the tone did not come back\n" << c.err();
        expectEveryHoleSaidAndTheClockKept(samples, said, stoppedAt, c.err());
        audio().stopPlayers();
        expectNothingLeft();
    }
}

// On PulseAudio's own rates an idle sink would be switched to another rate
// for a stream that asks for it: the tool's stream, at the output's rate,
// leaves the 44.1 kHz sink at its rate, and `started` says that rate.
TEST(PulseAudioStockRates, LeaveAnIdleSinksRateAlone) {
    if (std::optional<std::string> missing = serverMissing(ServerKind::pulseaudio)) GTEST_SKIP() << *missing;
    AudioServer audio(ServerKind::pulseaudio, true);
    ASSERT_TRUE(audio.start()) << readText(audio.dir().file("server.log"));
    audio.pactl({"set-default-sink", "slow"});
    for (const char* rate : {"48000", "16000"}) {
        SCOPED_TRACE(std::string("--rate ") + rate);
        Capture c = launchCapture(kTool, {"--rate", rate}, audio.environment(), audio.dir().file("stderr.txt"));
        c.readPcm(static_cast<size_t>(std::stoul(rate)) * 2 * 4 / 2);
        const std::string sinks = audio.pactl({"list", "short", "sinks"});
        ::kill(c.pid, SIGTERM);
        ASSERT_EQ(c.finish(), 0) << c.err();
        std::istringstream lines(sinks);
        std::string slow;
        for (std::string line; std::getline(lines, line);) {
            if (line.find("\tslow\t") != std::string::npos) slow = line;
        }
        EXPECT_NE(slow.find(" 44100Hz"), std::string::npos) << sinks;
        const std::vector<Json> said = events(c.err());
        ASSERT_FALSE(said.empty()) << c.err();
        EXPECT_EQ(said.front()["sourceRate"], 44100) << c.err();
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, PulseCapture, ::testing::Values(ServerKind::pulseaudio, ServerKind::pipewire),
                         [](const auto& info) { return std::string(serverName(info.param)); });

// With no server there, capture says so, naming both, and starts nothing,
// and no server is started on the user's behalf; with no server library to
// load (a libpulse.so.0 that is no library) it says that.
TEST(PulseCaptureNoServer, SaysNeitherServerAnswered) {
    TempDir dir;
    const std::vector<std::string> noServer = {"PULSE_SERVER=unix:" + dir.file("none"), "XDG_RUNTIME_DIR=" + dir.path(),
                                               "HOME=" + dir.path()};
    Capture c = launchCapture(kTool, {}, noServer, dir.file("stderr.txt"));
    EXPECT_EQ(c.finish(), 1);
    EXPECT_EQ(c.bytes, "{\"error\":\"no audio server: neither PipeWire nor PulseAudio answered\"}\n");
    std::ofstream(dir.file("libpulse.so.0")) << "not a library";
    std::ofstream(dir.file("libpipewire-0.3.so.0")) << "not a library";
    std::vector<std::string> noLibrary = noServer;
    noLibrary.push_back("LD_LIBRARY_PATH=" + dir.path());
    Capture d = launchCapture(kTool, {}, noLibrary, dir.file("stderr2.txt"));
    EXPECT_EQ(d.finish(), 1);
    EXPECT_EQ(d.bytes,
              "{\"error\":\"no audio server library: neither libpipewire-0.3.so.0 nor libpulse.so.0 could be loaded\"}\n");
}

// Without Core Audio, the three commands of the route say what they need;
// --version names the server's build.
TEST(PulseBuildCommands, SayTheyNeedMacOS) {
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        std::string reply;
        int status;
    };
    const Case cases[] = {{{"check"}, "{\"error\":\"check needs macOS\"}\n", 1},
                          {{"create"}, "{\"error\":\"create needs macOS\"}\n", 1},
                          {{"restore", "41"}, "{\"error\":\"restore needs macOS\"}\n", 1},
                          {{"--version"}, "{\"version\":\"" LOOPWIRE_VERSION "\",\"audio\":\"linux\"}\n", 0}};
    for (const Case& each : cases) {
        const std::string out = dir.file("out.txt");
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 1);
            std::vector<std::string> argv = {"loopwire"};
            argv.insert(argv.end(), each.args.begin(), each.args.end());
            std::vector<char*> cargv;
            for (std::string& a : argv) cargv.push_back(a.data());
            cargv.push_back(nullptr);
            ::execv(kTool.c_str(), cargv.data());
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_EQ(WEXITSTATUS(status), each.status) << each.args[0];
        EXPECT_EQ(readText(out), each.reply);
    }
}

}  // namespace
