// Whole runs of `loopwire capture` as a caller makes them: the tool started
// on a world at a speed, its standard output read at the test's own pace,
// and the tone in what it wrote measured by ear.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "support/tool_run.h"
#include "support/worlds.h"

namespace testing_support {

// What the tool's standard output is: a pipe, a stream socket, or a
// datagram socket, on which every write arrives as one datagram.
enum class Stdout { pipe, stream, datagram };

inline constexpr double kPi = 3.14159265358979323846;

inline Json playing(const std::vector<Json>& entries) {
    Json world = worldOf(41, {dev(41, "Speakers", "Speakers")});
    world["playing"] = Json::array();
    for (const Json& entry : entries) world["playing"].push_back(entry);
    return world;
}

inline Json tone(int pid, int parent, double hz, double dbfs) {
    return {{"pid", pid}, {"parent", parent}, {"tone", hz}, {"dbfs", dbfs}};
}

// One capture run: started, read, stopped as a caller would.
struct Capture {
    pid_t pid = -1;
    int out = -1;        // the read end of its standard output
    int in = -1;         // the write end of its standard input, when it is a pipe
    std::string errPath;
    std::string bytes;   // standard output as read so far
    int status = -1;

    // Reads standard output for `ms` of wall time, or until it ends.
    void readFor(int ms, bool keep = true) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        char buffer[65536];
        while (std::chrono::steady_clock::now() < until) {
            const ssize_t n = ::read(out, buffer, sizeof buffer);
            if (n <= 0) break;
            if (keep) bytes.append(buffer, static_cast<size_t>(n));
        }
    }
    // Reads standard output until its stream (after the start line) holds
    // `bytes`, or it ends, or a bound that only a hung run meets. A test that
    // needs so much audio asks for it so, not for a stretch of wall time that
    // a loaded machine fills with less.
    void readPcm(size_t pcmBytes, int boundMs = 30000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
        char buffer[65536];
        while (std::chrono::steady_clock::now() < until) {
            const size_t line = bytes.find('\n');
            if (line != std::string::npos && bytes.size() - line - 1 >= pcmBytes) break;
            const ssize_t n = ::read(out, buffer, sizeof buffer);
            if (n <= 0) break;
            bytes.append(buffer, static_cast<size_t>(n));
        }
    }
    // Reads standard output until standard error holds an event of this
    // name, or a bound passes; whether it came.
    bool readUntilSaid(const std::string& event, int boundMs = 40000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
        const std::string said = "{\"event\":\"" + event + "\"";
        while (std::chrono::steady_clock::now() < until) {
            if (err().find(said) != std::string::npos) return true;
            const size_t line = bytes.find('\n');
            readPcm((line == std::string::npos ? 0 : bytes.size() - line - 1) + 4096, 100);
        }
        return err().find(said) != std::string::npos;
    }
    // Reads what is left, then reaps it.
    int finish() {
        char buffer[65536];
        for (ssize_t n; (n = ::read(out, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<size_t>(n));
        ::close(out);
        if (in >= 0) ::close(in);
        int raw = 0;
        ::waitpid(pid, &raw, 0);
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        return status;
    }
    std::string err() const { return readText(errPath); }
    std::string firstLine() const { return bytes.substr(0, bytes.find('\n') + 1); }
    std::string pcm() const { return bytes.substr(bytes.find('\n') + 1); }
};

// Starts `TOOL capture ARGS` with this environment and nothing else, its
// standard error to `errPath`. With a read end set non-blocking off, the
// test reads at its own pace.
inline Capture launchCapture(const std::string& tool, const std::vector<std::string>& args,
                             const std::vector<std::string>& environment, const std::string& errPath,
                             bool stdinPipe = false, Stdout kind = Stdout::pipe) {
    std::vector<std::string> argv = {"loopwire", "capture"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> env = environment;
    std::vector<char*> cenv;
    for (std::string& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    Capture c;
    c.errPath = errPath;
    const int errFd = ::open(c.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int outPipe[2], inPipe[2] = {-1, -1};
    const int made = kind == Stdout::pipe ? ::pipe(outPipe)
                     : ::socketpair(AF_UNIX, kind == Stdout::stream ? SOCK_STREAM : SOCK_DGRAM, 0, outPipe);
    if (made != 0 || (stdinPipe && ::pipe(inPipe) != 0)) return c;
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    c.pid = ::fork();
    if (c.pid == 0) {
        ::dup2(stdinPipe ? inPipe[0] : devNull, 0);
        ::dup2(outPipe[1], 1);
        ::dup2(errFd, 2);
        ::close(outPipe[0]);
        if (stdinPipe) ::close(inPipe[1]);
        ::execve(tool.c_str(), cargv.data(), cenv.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errFd);
    ::close(devNull);
    c.out = outPipe[0];
    if (stdinPipe) {
        ::close(inPipe[0]);
        c.in = inPipe[1];
    }
    return c;
}

// Starts `loopwire capture ARGS` on the world at this speed.
inline Capture startCapture(const World& world, const std::vector<std::string>& args, double speed = 1,
                            bool stdinPipe = false, Stdout kind = Stdout::pipe) {
    return launchCapture(toolPath(), args,
                         {"LOOPWIRE_SIM_WORLD=" + world.worldPath(), "LOOPWIRE_SIM_TRACE=" + world.tracePath(),
                          "LOOPWIRE_SIM_SPEED=" + std::to_string(speed)},
                         world.dir().file("stderr.txt"), stdinPipe, kind);
}

inline std::vector<float> floats(const std::string& pcm) {
    std::vector<float> samples(pcm.size() / 4);
    if (!samples.empty()) std::memcpy(samples.data(), pcm.data(), samples.size() * 4);
    return samples;
}

inline std::vector<float> shorts(const std::string& pcm) {
    std::vector<float> samples(pcm.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        int16_t v;
        std::memcpy(&v, pcm.data() + 2 * i, 2);
        samples[i] = static_cast<float>(v) / 32767.0f;
    }
    return samples;
}

// The amplitude of one frequency in channel 0 (Goertzel, over whole cycles).
inline double amplitudeAt(const std::vector<float>& samples, int channels, double rate, double hz) {
    const size_t frames = samples.size() / static_cast<size_t>(channels);
    double re = 0, im = 0;
    for (size_t f = 0; f < frames; ++f) {
        const double x = samples[f * static_cast<size_t>(channels)];
        re += x * std::cos(2 * kPi * hz * static_cast<double>(f) / rate);
        im += x * std::sin(2 * kPi * hz * static_cast<double>(f) / rate);
    }
    return 2 * std::sqrt(re * re + im * im) / static_cast<double>(frames);
}

inline std::vector<Json> events(const std::string& err) {
    std::vector<Json> all;
    size_t start = 0;
    for (size_t end; (end = err.find('\n', start)) != std::string::npos; start = end + 1) {
        all.push_back(Json::parse(err.substr(start, end - start)));
    }
    return all;
}

// The events of one kind, in order.
inline std::vector<Json> eventsNamed(const std::string& err, const std::string& name) {
    std::vector<Json> named;
    for (const Json& e : events(err)) {
        if (e["event"] == name) named.push_back(e);
    }
    return named;
}

// Nothing of the run is left: no tap, and its aggregate destroyed.
inline void expectNothingLeft(const World& world) {
    Json after = Json::parse(world.readFile());
    EXPECT_EQ(after.value("taps", Json::array()), Json::array());
    for (const Json& device : after["devices"]) {
        if (device.contains("aggregate")) {
            EXPECT_TRUE(device.contains("destroyedAtMs")) << device.dump();
        }
    }
    std::vector<Json> trace = readTrace(world.tracePath());
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.back()["op"], "end");
    EXPECT_EQ(trace.back()["live"], 0);
}

}  // namespace testing_support
