// build/loopwire's PipeWire backend against a private PipeWire (with
// WirePlumber and pipewire-pulse), started once for the whole program with
// two null sinks, 48 and 44.1 kHz, and no sound card. Players are pacat
// (a pipewire-pulse client) and pw-play (a native one); tones are measured
// by ear in what the tool wrote.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>

#include "support/audio_server.h"
#include "support/capture_run.h"

namespace {

using namespace testing_support;

const std::string kTool = LOOPWIRE_LINUX_TOOL;

AudioServer& pipewire() {
    static std::unique_ptr<AudioServer> server;
    if (!server) {
        server = std::make_unique<AudioServer>(ServerKind::pipewire);
        if (!server->start()) ADD_FAILURE() << "PipeWire did not answer: " << readText(server->dir().file("server.log"));
    }
    return *server;
}

double dB(double amplitude) { return 20 * std::log10(std::max(amplitude, 1e-9)); }

// A tone's level over the stream's last second and a half, in dB: the
// median of six quarter seconds.
double levelAtEnd(const std::vector<float>& samples, int channels, uint32_t rate, double hz) {
    const size_t quarter = static_cast<size_t>(rate / 4) * static_cast<size_t>(channels);
    if (samples.size() < 6 * quarter) return -200;
    std::vector<double> levels;
    for (size_t i = 0; i < 6; ++i) {
        const auto from = samples.end() - static_cast<std::ptrdiff_t>((6 - i) * quarter);
        levels.push_back(dB(amplitudeAt(std::vector<float>(from, from + static_cast<std::ptrdiff_t>(quarter)), channels, rate, hz)));
    }
    std::sort(levels.begin(), levels.end());
    return (levels[2] + levels[3]) / 2;
}

// A WAV file of a sine, 48 kHz stereo 16-bit, for pw-play.
void writeSine(const std::string& path, double hz, double dbfs, int seconds) {
    const uint32_t frames = 48000u * static_cast<uint32_t>(seconds), bytes = frames * 4;
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out << "RIFF";
    u32(36 + bytes);
    out << "WAVEfmt ";
    u32(16), u16(1), u16(2), u32(48000), u32(48000 * 4), u16(4), u16(16);
    out << "data";
    u32(bytes);
    const double amplitude = std::pow(10.0, dbfs / 20) * 32767;
    for (uint32_t f = 0; f < frames; ++f) {
        const auto v = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * kPi * hz * f / 48000)));
        u16(static_cast<uint16_t>(v)), u16(static_cast<uint16_t>(v));
    }
}

// The longest run of exact zeros in the first channel, in frames.
size_t longestZeros(const std::vector<float>& samples, int channels) {
    size_t longest = 0, run = 0;
    for (size_t i = 0; i < samples.size(); i += static_cast<size_t>(channels)) {
        run = samples[i] == 0.0f ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

class PipeWireCapture : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::optional<std::string> missing = serverMissing(ServerKind::pipewire)) GTEST_SKIP() << *missing;
        if (!onPath("pw-play")) GTEST_SKIP() << "pw-play is not installed";
        ASSERT_TRUE(pipewire().reset()) << "the server's sinks could not be set up";
    }
    void TearDown() override {
        for (pid_t pid : natives_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        natives_.clear();
        if (!serverMissing(ServerKind::pipewire)) pipewire().stopPlayers();
    }
    Capture start(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
        std::vector<std::string> env = pipewire().environment();
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        return launchCapture(kTool, args, env, pipewire().dir().file("stderr.txt"));
    }
    // A native PipeWire player of a sine; its pid once its node is on the
    // server, or -1.
    pid_t playNative(double hz, double dbfs, const std::string& target = "") {
        const std::string file = pipewire().dir().file("sine" + std::to_string(static_cast<int>(hz)) + ".wav");
        writeSine(file, hz, dbfs, 60);
        std::vector<std::string> env = pipewire().environment();
        std::vector<char*> cenv;
        for (std::string& e : env) cenv.push_back(e.data());
        cenv.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int devNull = ::open("/dev/null", O_RDWR);
            ::dup2(devNull, 0), ::dup2(devNull, 1), ::dup2(devNull, 2);
            if (target.empty()) {
                ::execle("/usr/bin/pw-play", "pw-play", file.c_str(), static_cast<char*>(nullptr), cenv.data());
            } else {
                ::execle("/usr/bin/pw-play", "pw-play", "--target", target.c_str(), file.c_str(), static_cast<char*>(nullptr),
                         cenv.data());
            }
            ::_exit(127);
        }
        natives_.push_back(pid);
        for (int tries = 0; tries < 100; ++tries) {
            if (pipewire().pactl({"list", "sink-inputs"}).find("node.name = \"pw-play\"") != std::string::npos) return pid;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }
    std::vector<pid_t> natives_;
};

struct FormatCase {
    const char* name;
    std::vector<std::string> args;
    uint32_t rate;
    int channels;
    bool s16;
};

// A tone at its level and pitch, in the format asked for, from the default
// sink's monitor at the sink's own rate and channels; started names the
// backend.
TEST_F(PipeWireCapture, StreamsTheToneAtItsLevelAndPitch) {
    for (const FormatCase& format : {FormatCase{"48 kHz stereo f32le", {}, 48000, 2, false},
                                     FormatCase{"16 kHz mono s16le", {"--rate", "16000", "--channels", "1", "--format", "s16le"}, 16000, 1, true}}) {
        SCOPED_TRACE(format.name);
        pipewire().play(440, -6);
        ASSERT_TRUE(pipewire().playersHeard());
        Capture c = start(format.args);
        c.readPcm(static_cast<size_t>(format.rate) * static_cast<size_t>(format.channels) * (format.s16 ? 2 : 4) * 5 / 2);
        ::kill(c.pid, SIGTERM);
        ASSERT_EQ(c.finish(), 0) << c.err();
        const std::vector<float> samples = format.s16 ? shorts(c.pcm()) : floats(c.pcm());
        EXPECT_NEAR(levelAtEnd(samples, format.channels, format.rate, 440), -6, 0.5) << c.err();
        EXPECT_LT(levelAtEnd(samples, format.channels, format.rate, 1000), -60);
        const std::vector<Json> said = events(c.err());
        ASSERT_FALSE(said.empty());
        EXPECT_EQ(said.front()["event"], "started");
        EXPECT_EQ(said.front()["backend"], "pipewire");
        EXPECT_EQ(said.front()["sourceRate"], 48000);
        EXPECT_EQ(said.back()["event"], "stopped");
        pipewire().stopPlayers();
    }
}

// The backend the environment leaves: PipeWire's own API, libpulse when
// LOOPWIRE_BACKEND=pulse says so, and PipeWire's own without the functions
// newer than 0.3.48 (pw_stream_get_time_n), which still hears the tone.
TEST_F(PipeWireCapture, NamesTheBackendThatTheEnvironmentLeaves) {
    struct Case {
        std::vector<std::string> env;
        const char* backend;
    };
    for (const Case& each : {Case{{}, "pipewire"}, Case{{"LOOPWIRE_BACKEND=pulse"}, "pulse"},
                             Case{{"LOOPWIRE_PIPEWIRE_API=0.3.48"}, "pipewire"}}) {
        SCOPED_TRACE(each.env.empty() ? "nothing set" : each.env[0]);
        pipewire().play(440, -12);
        ASSERT_TRUE(pipewire().playersHeard());
        Capture c = start({}, each.env);
        c.readPcm(48000u * 2 * 4 * 5 / 2);
        ::kill(c.pid, SIGTERM);
        ASSERT_EQ(c.finish(), 0) << c.err();
        const std::vector<Json> said = events(c.err());
        ASSERT_FALSE(said.empty());
        EXPECT_EQ(said.front()["backend"], each.backend) << c.err();
        EXPECT_NEAR(levelAtEnd(floats(c.pcm()), 2, 48000, 440), -12, 0.5) << c.err();
        pipewire().stopPlayers();
    }
}

// Who is heard: a native client (pw-play, whose pid is on its client
// object alone) and a pipewire-pulse one (pacat), each left out by its pid,
// or the one taken in.
TEST_F(PipeWireCapture, LeavesOutNativeAndPulseClientsByPid) {
    struct Case {
        const char* name;
        bool excludeNative, includeNative;  // else: pacat left out
        bool hearsNative, hearsPulse;
    };
    for (const Case& each : {Case{"--exclude-pid pw-play", true, false, false, true},
                             Case{"--include-pid pw-play", false, true, true, false},
                             Case{"--exclude-pid pacat", false, false, true, false}}) {
        SCOPED_TRACE(each.name);
        const pid_t native = playNative(1000, -12);
        ASSERT_GT(native, 0) << "pw-play's stream never came";
        const AudioServer::Player pulse = pipewire().play(440, -12);
        ASSERT_TRUE(pipewire().playersHeard());
        const std::string pid = std::to_string(each.excludeNative || each.includeNative ? native : pulse.child);
        Capture c = start({each.includeNative ? "--include-pid" : "--exclude-pid", pid});
        c.readPcm(48000u * 2 * 4 * 3);
        ::kill(c.pid, SIGTERM);
        ASSERT_EQ(c.finish(), 0) << c.err();
        const std::vector<float> samples = floats(c.pcm());
        const double at1000 = levelAtEnd(samples, 2, 48000, 1000), at440 = levelAtEnd(samples, 2, 48000, 440);
        if (each.hearsNative) {
            EXPECT_NEAR(at1000, -12, 0.5) << c.err();
        } else {
            EXPECT_LT(at1000, -60) << c.err();
        }
        if (each.hearsPulse) {
            EXPECT_NEAR(at440, -12, 0.5) << c.err();
        } else {
            EXPECT_LT(at440, -60) << c.err();
        }
        TearDown();
    }
}

// A player that plays into a combine sink reaches the default sink through
// the combine sink's own stream, whose client is the server: it is left
// out, or taken in, by its own pid all the same, and the player beside it on
// the default sink is heard or not as the option says.
TEST_F(PipeWireCapture, LeavesOutByPidThroughACombineSink) {
    const std::string combine = pipewire().pactl({"load-module", "module-combine-sink", "sink_name=both", "slaves=fast"});
    ASSERT_FALSE(combine.empty());
    const std::shared_ptr<void> unload(nullptr, [&](void*) {
        pipewire().pactl({"unload-module", combine.substr(0, combine.find('\n'))});
    });
    // The combine sink's index, once it is there.
    std::string both;
    for (int tries = 0; tries < 100 && both.empty(); ++tries) {
        std::istringstream sinks(pipewire().pactl({"list", "short", "sinks"}));
        for (std::string line; std::getline(sinks, line);) {
            if (line.find("\tboth\t") != std::string::npos) both = line.substr(0, line.find('\t'));
        }
        if (both.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(both.empty()) << "the combine sink never came";
    struct Case {
        const char* option;
        bool hearsCombined, hearsDirect;
    };
    for (const Case& each : {Case{"--exclude-pid", false, true}, Case{"--include-pid", true, false}}) {
        SCOPED_TRACE(each.option);
        const pid_t combined = playNative(1000, -12, "both");
        ASSERT_GT(combined, 0) << "pw-play's stream never came";
        pipewire().play(440, -12);
        ASSERT_TRUE(pipewire().playersHeard());
        // pw-play's sink input is on the combine sink, not on the default.
        const std::string inputs = pipewire().pactl({"list", "sink-inputs"});
        const size_t player = inputs.find("node.name = \"pw-play\"");
        ASSERT_NE(player, std::string::npos) << inputs;
        const size_t block = inputs.rfind("Sink Input #", player);
        const size_t sink = inputs.find("Sink: ", block);
        ASSERT_NE(sink, std::string::npos) << inputs;
        ASSERT_EQ(inputs.substr(sink + 6, inputs.find('\n', sink) - sink - 6), both) << inputs;
        Capture c = start({each.option, std::to_string(combined)});
        c.readPcm(48000u * 2 * 4 * 3);
        ::kill(c.pid, SIGTERM);
        ASSERT_EQ(c.finish(), 0) << c.err();
        const std::vector<float> samples = floats(c.pcm());
        const double at1000 = levelAtEnd(samples, 2, 48000, 1000), at440 = levelAtEnd(samples, 2, 48000, 440);
        if (each.hearsCombined) {
            EXPECT_NEAR(at1000, -12, 0.5) << c.err();
        } else {
            EXPECT_LT(at1000, -60) << c.err();
        }
        if (each.hearsDirect) {
            EXPECT_NEAR(at440, -12, 0.5) << c.err();
        } else {
            EXPECT_LT(at440, -60) << c.err();
        }
        TearDown();
    }
}

// The sink suspended and resumed under a capture: one rebuild, the tone
// back, and no stretch of silence longer than the gaps that were said.
TEST_F(PipeWireCapture, ComesBackAfterTheSinkIsSuspendedAndResumed) {
    pipewire().play(440, -6);
    ASSERT_TRUE(pipewire().playersHeard());
    Capture c = start({});
    c.readPcm(48000u * 2 * 4 * 3 / 2);
    pipewire().pactl({"suspend-sink", "fast", "1"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    pipewire().pactl({"suspend-sink", "fast", "0"});
    c.readPcm(48000u * 2 * 4 * 5);
    ::kill(c.pid, SIGTERM);
    ASSERT_EQ(c.finish(), 0) << c.err();
    std::vector<std::string> rebuilt;
    uint64_t said = 0;
    for (const Json& e : events(c.err())) {
        if (e["event"] == "rebuilt") rebuilt.push_back(e["reason"]);
        if (e["event"] == "gap") said += e["frames"].get<uint64_t>();
        EXPECT_NE(e["event"], "silent") << c.err();
    }
    EXPECT_EQ(rebuilt.size(), 1u) << c.err();
    const std::vector<float> samples = floats(c.pcm());
    EXPECT_NEAR(levelAtEnd(samples, 2, 48000, 440), -6, 0.5) << c.err();
    // Zeros only where a gap was said (a tone has no exact zeros of its own
    // longer than a frame).
    EXPECT_LE(longestZeros(samples, 2), said + 2) << c.err();
}

// With an idle extra sink and a combine sink loaded, and the default
// source the default sink's monitor, a click played once lands in both
// parts within 1 ms, from the start, in each of 10 runs of 2 s, and to the
// end of a run of 60 s.
TEST_F(PipeWireCapture, TheMicAndTheSystemAlignWithACombineSinkLoaded) {
    const std::string idle = pipewire().pactl({"load-module", "module-null-sink", "sink_name=idle", "rate=48000", "channels=2"});
    const std::string combine = pipewire().pactl({"load-module", "module-combine-sink", "sink_name=both", "slaves=fast,idle"});
    ASSERT_FALSE(idle.empty());
    ASSERT_FALSE(combine.empty());
    bool set = false;
    for (int tries = 0; tries < 100 && !set; ++tries) {
        pipewire().pactl({"set-default-sink", "fast"});
        pipewire().pactl({"set-default-source", "fast.monitor"});
        set = pipewire().pactl({"get-default-source"}).rfind("fast.monitor", 0) == 0 &&
              pipewire().pactl({"get-default-sink"}).rfind("fast", 0) == 0;
        if (!set) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(set) << "the default source did not become fast.monitor";
    pipewire().play(100, -40, 250);
    ASSERT_TRUE(pipewire().playersHeard());
    std::vector<uint32_t> runs(10, 2);
    runs.push_back(60);
    for (size_t run = 0; run < runs.size(); ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1) + ", " + std::to_string(runs[run]) + " s");
        Capture c = start({"--mic", "--channels", "1", "--rate", "16000"});
        c.readPcm(16000u * 2 * 4 * runs[run], static_cast<int>(runs[run] + 10) * 1000);
        ::kill(c.pid, SIGTERM);
        ASSERT_EQ(c.finish(), 0) << c.err();
        const std::vector<float> samples = floats(c.pcm());
        std::vector<size_t> system, mic;
        for (size_t f = 0; f + 1 < samples.size() / 2; ++f) {
            if (std::fabs(samples[2 * f]) > 0.1f && (system.empty() || f > system.back() + 100)) system.push_back(f);
            if (std::fabs(samples[2 * f + 1]) > 0.1f && (mic.empty() || f > mic.back() + 100)) mic.push_back(f);
        }
        size_t matched = 0, last = 0;
        for (size_t at : system) {
            const bool found = std::any_of(mic.begin(), mic.end(), [&](size_t m) { return m + 16 >= at && m <= at + 16; });
            EXPECT_TRUE(found) << "the click at frame " << at << " is not within 1 ms in the mic's part";
            matched += found ? 1 : 0;
            if (found) last = at;
        }
        // A click every 250 ms, all but the first of them and the last.
        EXPECT_GE(matched, runs[run] * 4 - 2) << c.err();
        EXPECT_GE(last + 16000, 16000u * runs[run]) << "no click matched in the last second\n" << c.err();
    }
    pipewire().pactl({"unload-module", combine.substr(0, combine.find('\n'))});
    pipewire().pactl({"unload-module", idle.substr(0, idle.find('\n'))});
}

}  // namespace
