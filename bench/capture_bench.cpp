// Measures `loopwire capture` on the simulated audio system at real time
// (48 kHz stereo f32le, a world that plays nothing, so that the stand-in's
// own work is small): the tool's CPU time as a share of one core, and how
// late each piece of the stream arrives after the IO callback that made it
// (from the start line and the frames read so far), p50 and p99, against
// two IO buffers.
//
// usage: capture_bench TOOL WORKDIR [SECONDS]
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: capture_bench TOOL WORKDIR [SECONDS]\n");
        return 2;
    }
    const std::string tool = argv[1];
    const std::string world = std::string(argv[2]) + "/capture-world.json";
    const double seconds = argc > 3 ? std::atof(argv[3]) : 5.0;
    std::ofstream(world) << R"({"defaultOutput":41,"devices":[{"id":41,"uid":"Speakers","name":"Speakers","output":[2]}],"playing":[]})";
    constexpr double kRate = 48000, kBufferFrames = 512, kFrameBytes = 8;
    int out[2];
    if (::pipe(out) != 0) return 1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        const int quiet = ::open("/dev/null", O_WRONLY);
        if (quiet >= 0) ::dup2(quiet, 2);  // its events
        ::setenv("LOOPWIRE_SIM_WORLD", world.c_str(), 1);
        ::unsetenv("LOOPWIRE_SIM_TRACE");
        ::unsetenv("LOOPWIRE_SIM_SPEED");
        ::execl(tool.c_str(), tool.c_str(), "capture", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    using Clock = std::chrono::steady_clock;
    const Clock::time_point begin = Clock::now();
    std::string head;
    char buffer[65536];
    Clock::time_point started{};
    double frames = 0, pending = 0;
    std::vector<double> lateMs;
    while (std::chrono::duration<double>(Clock::now() - begin).count() < seconds) {
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        const Clock::time_point now = Clock::now();
        size_t offset = 0;
        if (started == Clock::time_point{}) {
            head.append(buffer, static_cast<size_t>(n));
            const size_t end = head.find('\n');
            if (end == std::string::npos) continue;
            started = now;
            pending = static_cast<double>(head.size() - end - 1);
            offset = static_cast<size_t>(n);
        }
        pending += static_cast<double>(static_cast<size_t>(n) - offset);
        frames += std::floor(pending / kFrameBytes);
        pending = std::fmod(pending, kFrameBytes);
        // The callback that made the last frame read came once its buffer was full.
        const double made = std::ceil(frames / kBufferFrames) * kBufferFrames / kRate;
        lateMs.push_back((std::chrono::duration<double>(now - started).count() - made) * 1000.0);
    }
    ::kill(pid, SIGTERM);
    while (::read(out[0], buffer, sizeof buffer) > 0) {
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    const double wall = std::chrono::duration<double>(Clock::now() - begin).count();
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    if (lateMs.empty()) {
        std::printf("capture: no stream came\n");
        return 1;
    }
    std::sort(lateMs.begin(), lateMs.end());
    // Lateness is measured from the start line, which comes just after the
    // IO has started: the least of it is that offset, not a delay.
    const double offset = lateMs.front();
    auto at = [&](double q) { return lateMs[static_cast<size_t>(q * static_cast<double>(lateMs.size() - 1))] - offset; };
    const double twoBuffersMs = 2 * kBufferFrames / kRate * 1000.0;
    std::printf("capture, 48 kHz stereo f32le at real time, %.1f s: %.2f%% of a core (goal: under 1%%)\n", wall,
                100.0 * cpu / wall);
    std::printf("  from callback to the reader: p50 %.2f ms, p99 %.2f ms over %zu reads (goal: p99 under %.1f ms, two IO buffers)\n",
                at(0.5), at(0.99), lateMs.size(), twoBuffersMs);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
