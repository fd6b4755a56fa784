// capture --output and --duration: a WAV file of exactly the length asked
// for, with the tone at its level; one that a kill -9 leaves playable; a file
// that was there replaced only at the end; and PCM refused to a terminal.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#if defined(__linux__)
#include <sys/sysmacros.h>  // makedev, which macOS has in sys/types.h
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <tuple>

#include "support/capture_run.h"

using namespace testing_support;

namespace {

uint32_t le32(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    for (int b = 3; b >= 0; --b) value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<size_t>(b)]);
    return value;
}

uint16_t le16(const std::string& bytes, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8);
}

struct Wav {
    uint16_t tag = 0, channels = 0, blockAlign = 0, bits = 0;
    uint32_t rate = 0, byteRate = 0, riff = 0, data = 0, fact = 0;
    size_t header = 0;
    std::string samples;
};

// The header as a player reads it: RIFF, fmt, fact for float, data.
Wav readWav(const std::string& bytes) {
    Wav wav;
    if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 8, "WAVEfmt ") != 0) return wav;
    wav.riff = le32(bytes, 4);
    const uint32_t fmt = le32(bytes, 16);
    wav.tag = le16(bytes, 20);
    wav.channels = le16(bytes, 22);
    wav.rate = le32(bytes, 24);
    wav.byteRate = le32(bytes, 28);
    wav.blockAlign = le16(bytes, 32);
    wav.bits = le16(bytes, 34);
    size_t at = 20 + fmt;
    if (bytes.compare(at, 4, "fact") == 0) {
        wav.fact = le32(bytes, at + 8);
        at += 12;
    }
    if (bytes.compare(at, 4, "data") != 0) return Wav{};
    wav.data = le32(bytes, at + 4);
    wav.header = at + 8;
    wav.samples = bytes.substr(wav.header);
    return wav;
}

struct FileCase {
    const char* name;
    std::vector<std::string> args;
    uint16_t tag, channels, bits;
    uint32_t rate;
    size_t header;
    uint64_t frames;
};

std::ostream& operator<<(std::ostream& out, const FileCase& c) { return out << c.name; }

class CaptureFile : public ::testing::TestWithParam<FileCase> {};

// Exactly the frames the duration asks for, in a WAV file whose header says
// so; standard output holds only the start line.
TEST_P(CaptureFile, WritesAWavOfTheLengthAsked) {
    const FileCase& c = GetParam();
    World world(playing({tone(501, 1, 440, -6)}));
    const std::string file = world.dir().file("out.wav");
    std::vector<std::string> args = {"--output", file};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Capture run = startCapture(world, args, 8);
    EXPECT_EQ(run.finish(), 0) << run.err();
    EXPECT_EQ(run.pcm(), "") << "PCM on standard output too";
    const std::vector<Json> said = events(run.err());
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said.back().dump(), Json({{"event", "stopped"}, {"reason", "duration"}, {"frames", c.frames}}).dump());
    const std::string bytes = readText(file);
    const Wav wav = readWav(bytes);
    EXPECT_EQ(wav.tag, c.tag);
    EXPECT_EQ(wav.channels, c.channels);
    EXPECT_EQ(wav.bits, c.bits);
    EXPECT_EQ(wav.rate, c.rate);
    EXPECT_EQ(wav.header, c.header);
    const uint64_t frameBytes = uint64_t{c.channels} * c.bits / 8;
    EXPECT_EQ(wav.blockAlign, frameBytes);
    EXPECT_EQ(wav.byteRate, c.rate * frameBytes);
    EXPECT_EQ(wav.data, c.frames * frameBytes);
    EXPECT_EQ(wav.samples.size(), wav.data);
    EXPECT_EQ(wav.riff, bytes.size() - 8);
    if (c.tag == 3) {
        EXPECT_EQ(wav.fact, c.frames);
    }
    const std::vector<float> samples = c.bits == 16 ? shorts(wav.samples) : floats(wav.samples);
    const std::vector<float> second(samples.begin() + static_cast<std::ptrdiff_t>(c.rate / 4 * c.channels),
                                    samples.begin() + static_cast<std::ptrdiff_t>((c.rate / 4 + c.rate) * c.channels));
    EXPECT_NEAR(amplitudeAt(second, c.channels, c.rate, 440), 0.501, 0.01);
    expectNothingLeft(world);
}

INSTANTIATE_TEST_SUITE_P(
    Files, CaptureFile,
    ::testing::Values(FileCase{"s16le_mono_16k", {"--format", "s16le", "--channels", "1", "--rate", "16000", "--duration", "2.5"},
                               1, 1, 16, 16000, 44, 40000},
                      FileCase{"f32le_stereo_48k", {"--duration", "1.501"}, 3, 2, 32, 48000, 58, 72048}),
    [](const auto& info) { return std::string(info.param.name); });

using MicFileCase = std::tuple<int, bool>;  // system channels, s16le

class CaptureMicFile : public ::testing::TestWithParam<MicFileCase> {};

// With --mic the file holds the mic's channel after the system's, and its
// header counts it: a player reads the channels the start line names, at the
// length recorded, the system's tone and the mic's each in its own channel.
TEST_P(CaptureMicFile, CountsTheMicsChannel) {
    const auto [system, s16] = GetParam();
    Json world = playing({tone(501, 1, 440, -6)});
    world["devices"].push_back({{"id", 43}, {"uid", "Mic43"}, {"name", "Mic 43"}, {"input", {1}}, {"rate", 44100},
                                {"inputTone", {{"tone", 1000}, {"dbfs", -20}}}});
    world["defaultInput"] = 43;
    World w(world);
    const std::string file = w.dir().file("meeting.wav");
    Capture run = startCapture(w, {"--mic", "--output", file, "--channels", std::to_string(system), "--rate", "16000",
                                   "--format", s16 ? "s16le" : "f32le", "--duration", "1.5"},
                               8);
    ASSERT_EQ(run.finish(), 0) << run.err();
    const int channels = system + 1;
    EXPECT_EQ(Json::parse(run.firstLine())["channels"], channels);
    const std::vector<Json> said = events(run.err());
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said.front()["channels"], channels);
    EXPECT_EQ(said.back()["frames"], 24000);
    const std::string bytes = readText(file);
    const Wav wav = readWav(bytes);
    const uint32_t frameBytes = static_cast<uint32_t>(channels) * (s16 ? 2 : 4);
    EXPECT_EQ(wav.tag, s16 ? 1 : 3);
    EXPECT_EQ(wav.channels, channels);
    EXPECT_EQ(wav.bits, s16 ? 16 : 32);
    EXPECT_EQ(wav.rate, 16000u);
    EXPECT_EQ(wav.blockAlign, frameBytes);
    EXPECT_EQ(wav.byteRate, 16000u * frameBytes);
    EXPECT_EQ(wav.data, 24000u * frameBytes);
    EXPECT_EQ(wav.samples.size(), wav.data);
    EXPECT_EQ(wav.riff, bytes.size() - 8);
    if (!s16) {
        EXPECT_EQ(wav.fact, 24000u);
    }
    const std::vector<float> samples = s16 ? shorts(wav.samples) : floats(wav.samples);
    const auto second = [&](int which) {
        std::vector<float> one;
        for (size_t f = 4000; f < 20000; ++f) one.push_back(samples[f * static_cast<size_t>(channels) + static_cast<size_t>(which)]);
        return one;
    };
    for (int ch = 0; ch < channels; ++ch) {
        SCOPED_TRACE(ch);
        const bool mic = ch == system;
        EXPECT_NEAR(amplitudeAt(second(ch), 1, 16000, mic ? 1000 : 440), mic ? 0.1 : 0.501, 0.01);
        EXPECT_LT(amplitudeAt(second(ch), 1, 16000, mic ? 440 : 1000), 0.001);
    }
}

INSTANTIATE_TEST_SUITE_P(MicFiles, CaptureMicFile, ::testing::Combine(::testing::Values(1, 2), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) == 1 ? "mono" : "stereo") + "_" +
                                    (std::get<1>(info.param) ? "s16le" : "f32le");
                         });

// Killed with -9, the file plays up to its last update: its header never
// counts more than was written. A file that was there stays whole until the
// end, which a kill -9 never reaches.
TEST(CaptureFileKilled, LeavesAFileThatPlaysAndTheOldOneWhole) {
    World world(playing({tone(501, 1, 440, -6)}));
    const std::string fresh = world.dir().file("fresh.wav"), old = world.dir().file("old.wav");
    { std::ofstream(old) << "the old recording"; }
    for (const std::string& file : {fresh, old}) {
        Capture run = startCapture(world, {"--output", file, "--format", "s16le"}, 8);
        std::this_thread::sleep_for(std::chrono::milliseconds(700));  // its standard output holds one line
        ::kill(run.pid, SIGKILL);
        run.finish();
    }
    const std::string bytes = readText(fresh);
    const Wav wav = readWav(bytes);
    ASSERT_EQ(wav.tag, 1) << "no header a player reads";
    EXPECT_GT(wav.data, 0u) << "no update within the run";
    EXPECT_LE(wav.data, bytes.size() - wav.header);
    EXPECT_EQ(wav.data % 4, 0u);
    EXPECT_EQ(wav.riff, wav.data + 36);
    EXPECT_EQ(readText(old), "the old recording");
    // An end that is not kill -9 puts the new file in its place.
    Capture run = startCapture(world, {"--output", old, "--duration", "0.5"}, 8);
    EXPECT_EQ(run.finish(), 0) << run.err();
    EXPECT_EQ(readWav(readText(old)).data, 24000u * 8);
    size_t leftovers = 0;
    for (const auto& entry : std::filesystem::directory_iterator(world.dir().path())) {
        leftovers += entry.path().filename().string().find(".loopwire-") != std::string::npos;
    }
    EXPECT_EQ(leftovers, 1u) << "only the killed run's replacement is left, beside the file it would have replaced";
}

// What is at a path, without following a link: its kind and, for a link,
// where it points; "" when nothing is there.
std::string kindAt(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return "";
    if (S_ISLNK(info.st_mode)) return "link to " + std::filesystem::read_symlink(path).string();
    if (S_ISDIR(info.st_mode)) return "directory";
    if (S_ISCHR(info.st_mode)) return "device";
    if (S_ISFIFO(info.st_mode)) return "fifo";
    if (S_ISSOCK(info.st_mode)) return "socket";
    return S_ISREG(info.st_mode) ? "file" : "other";
}

// The files a run made beside the output's: its replacement's.
size_t besideFiles(const World& world) {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(world.dir().path())) {
        count += entry.path().filename().string().find(".loopwire-") != std::string::npos;
    }
    return count;
}

// A path that is there and is not a regular file is refused before any
// audio is taken, the error naming it and what it is, and it stays as it
// was: a device, a directory, a FIFO, a socket, and a symbolic link, even to
// a regular file, since the rename would replace the link.
TEST(CaptureFileRefuses, WhatIsNotARegularFile) {
    struct Case {
        std::string what, kind;
        std::function<std::string(const World&)> make;  // the path
    };
    const std::vector<Case> cases = {
        // A node of its own where it may make one (as root, who could also
        // replace /dev/null); /dev/null where it may not replace it either.
        {"a device", "device",
         [](const World& w) {
             const std::string node = w.dir().file("null.wav");
             return ::mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0 ? node : std::string("/dev/null");
         }},
        {"a directory", "directory",
         [](const World& w) {
             std::filesystem::create_directory(w.dir().file("folder.wav"));
             return w.dir().file("folder.wav");
         }},
        {"a FIFO", "fifo",
         [](const World& w) {
             ::mkfifo(w.dir().file("fifo.wav").c_str(), 0644);
             return w.dir().file("fifo.wav");
         }},
        {"a socket", "socket",
         [](const World& w) {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address {};
             address.sun_family = AF_UNIX;
             std::snprintf(address.sun_path, sizeof address.sun_path, "%s", w.dir().file("socket.wav").c_str());
             ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
             ::close(fd);
             return w.dir().file("socket.wav");
         }},
        {"a symbolic link", "link to real.wav",
         [](const World& w) {
             std::ofstream(w.dir().file("real.wav")) << "the old recording";
             std::filesystem::create_symlink("real.wav", w.dir().file("link.wav"));
             return w.dir().file("link.wav");
         }},
        {"a symbolic link", "link to nowhere.wav",
         [](const World& w) {
             std::filesystem::create_symlink("nowhere.wav", w.dir().file("dangling.wav"));
             return w.dir().file("dangling.wav");
         }},
    };
    for (const Case& c : cases) {
        World world(playing({tone(501, 1, 440, -6)}));
        const std::string path = c.make(world);
        SCOPED_TRACE(path);
        ASSERT_EQ(kindAt(path), c.kind);
        ToolRun run = world.run({"capture", "--output", path, "--duration", "0.2"});
        EXPECT_EQ(run.out, Json({{"error", "cannot write " + path + ": " + c.what + ", not a regular file"}}).dump() + "\n");
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(run.lines("tap-create").empty()) << "audio taken before the output was looked at";
        EXPECT_EQ(kindAt(path), c.kind);
        EXPECT_EQ(besideFiles(world), 0u);
        if (c.kind == "link to real.wav") {
            EXPECT_EQ(readText(world.dir().file("real.wav")), "the old recording");
        }
    }
}

// The path is looked at again at the end: one that became something other
// than a regular file during the run is left as it is, and the recording is
// kept beside it, which the error names; exit 1.
TEST(CaptureFileRefuses, WhatThePathBecameAtTheEnd) {
    for (const std::string became : {"directory", "link to other.wav"}) {
        SCOPED_TRACE(became);
        World world(playing({tone(501, 1, 440, -6)}));
        const std::string path = world.dir().file("old.wav");
        { std::ofstream(path) << "the old recording"; }
        Capture run = startCapture(world, {"--output", path, "--format", "s16le", "--duration", "1"}, 1);
        run.readPcm(0);
        ASSERT_EQ(run.firstLine(), "{\"sampleRate\":48000,\"channels\":2,\"format\":\"s16le\"}\n") << run.err();
        std::filesystem::remove(path);
        if (became == "directory") std::filesystem::create_directory(path);
        else std::filesystem::create_symlink("other.wav", path);
        EXPECT_EQ(run.finish(), 1) << run.err();
        EXPECT_EQ(kindAt(path), became);
        const std::string kept = world.dir().file(".old.wav.loopwire-" + std::to_string(run.pid) + ".tmp");
        const std::string what = became == "directory" ? "a directory" : "a symbolic link";
        const std::vector<Json> said = events(run.err());
        ASSERT_FALSE(said.empty());
        EXPECT_EQ(said.back().dump(), Json({{"event", "error"},
                                            {"message", "cannot write " + path + ": " + what +
                                                            ", not a regular file; the recording is kept in " + kept}})
                                          .dump());
        const Wav wav = readWav(readText(kept));
        EXPECT_EQ(wav.tag, 1);
        EXPECT_EQ(wav.data, 48000u * 4);
    }
}

// Standard output that cannot be written, for a reason other than a reader
// that went away, ends the run with an error naming that reason, exit 1: a
// file descriptor open for reading only, and a full device where there is
// one.
TEST(CaptureStdoutFails, WithTheSystemsReason) {
    std::vector<std::pair<std::string, std::string>> cases = {{"1<", "Bad file descriptor"}};
    if (std::filesystem::exists("/dev/full")) cases.emplace_back(">/dev/full", "No space left on device");
    for (const auto& [redirect, reason] : cases) {
        SCOPED_TRACE(redirect);
        World world(playing({tone(501, 1, 440, -6)}));
        const std::string target = redirect == "1<" ? "1<" + world.worldPath() : redirect;
        const std::string err = world.dir().file("stderr.txt");
        Output run = shell("LOOPWIRE_SIM_WORLD=" + world.worldPath() + " LOOPWIRE_SIM_TRACE=" + world.tracePath() + " " +
                           toolPath() + " capture --duration 1 " + target + " 2>" + err + "; echo $?");
        EXPECT_EQ(run.text, "1\n");
        const std::vector<Json> said = events(readText(err));
        ASSERT_FALSE(said.empty());
        EXPECT_EQ(said.back().dump(),
                  Json({{"event", "error"}, {"message", "cannot write standard output: " + reason}}).dump());
        expectNothingLeft(world);
    }
}

// With --output, standard output carries the start line alone, and its
// closing does not end the run.
TEST(CaptureFileOutput, AClosedStandardOutputDoesNotEndTheRun) {
    World world(playing({tone(501, 1, 440, -6)}));
    const std::string file = world.dir().file("out.wav");
    Capture run = startCapture(world, {"--output", file}, 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string line(64, '\0');
    line.resize(static_cast<size_t>(std::max<ssize_t>(0, ::read(run.out, line.data(), line.size()))));
    ::close(run.out);
    run.out = ::open("/dev/null", O_RDONLY);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(run.pid, SIGTERM);
    EXPECT_EQ(run.finish(), 0) << run.err();
    EXPECT_EQ(line, "{\"sampleRate\":48000,\"channels\":2,\"format\":\"f32le\"}\n");
    EXPECT_EQ(events(run.err()).back()["reason"], "signal");
}

// PCM to a terminal is refused before anything is made, after a usage error
// and before the platform's availability.
TEST(CaptureTerminal, RefusesPcmToATerminal) {
    struct Case {
        Json world;
        std::vector<std::string> args;
        std::string out;
    };
    const std::string refused = "{\"error\":\"standard output is a terminal: pipe it, or use --output FILE\"}";
    for (const Case& c : {Case{playing({}), {}, refused}, Case{with(playing({}), {{"tapsAvailable", false}}), {}, refused},
                          Case{playing({}), {"--loud"}, "usage"}}) {
        World world(c.world);
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        const std::string slave = ::ptsname(master);
        std::string command = toolPath() + " capture";
        for (const std::string& a : c.args) command += " " + a;
        Output run = shell("LOOPWIRE_SIM_WORLD=" + world.worldPath() + " LOOPWIRE_SIM_TRACE=" + world.tracePath() + " " +
                           command + " >" + slave + "; echo $?");
        char buffer[4096];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        ::close(master);
        const std::string said = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
        EXPECT_EQ(run.text, "1\n");
        EXPECT_THAT(said, ::testing::StartsWith(c.out == "usage" ? "{\"error\":\"usage: loopwire capture" : c.out));
        EXPECT_TRUE(readTrace(world.tracePath()).empty()) << "the audio system was asked";
    }
}

}  // namespace
