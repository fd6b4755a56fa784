// Measures `loopwire capture` on the simulated audio system at real time
// (48 kHz stereo in, a world that plays nothing, so that the stand-in's own
// work is small), as it is asked for 48 kHz stereo f32le and for 16 kHz mono
// s16le (the resampler's row): the tool's CPU time as a share of one core,
// its own threads apart from the stand-in's (Linux, where /proc names each
// thread), those once it streams apart from its start-up, and how late each piece of the stream arrives after the IO
// callback that made it (from the start line and the frames read so far),
// p50 and p99, against two IO buffers.
//
// With LOOPWIRE_BENCH_PULSE_TOOL naming the PulseAudio build, and
// PULSE_SERVER a running server, it adds the 16 kHz row of that tool on that
// server: its threads are all its own.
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

namespace {

// Seconds of CPU that the stand-in's own threads (named "sim-...") have used
// in this process, or the others, the tool's own; -1 where /proc does not say.
double threadSeconds(pid_t pid, bool standIn) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::ifstream probe(tasks + "/" + std::to_string(pid) + "/stat");
    if (!probe) return -1;
    double total = 0;
    const long ticks = ::sysconf(_SC_CLK_TCK);
    for (int tid = pid; tid < pid + 64; ++tid) {
        std::ifstream stat(tasks + "/" + std::to_string(tid) + "/stat");
        std::string line;
        if (!stat || !std::getline(stat, line)) continue;
        const size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        if ((line.compare(open + 1, 4, "sim-") == 0) != standIn) continue;
        std::vector<std::string> fields;
        size_t at = close + 2;
        for (size_t next; (next = line.find(' ', at)) != std::string::npos; at = next + 1) fields.push_back(line.substr(at, next - at));
        if (fields.size() > 12) total += (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / static_cast<double>(ticks);
    }
    return total;
}

int measure(const std::string& tool, const std::string& world, double seconds, const char* label,
            std::vector<const char*> args, double kRate, double kFrameBytes) {
    constexpr double kBufferFrames = 512;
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
        std::vector<char*> argv = {const_cast<char*>(tool.c_str()), const_cast<char*>("capture")};
        for (const char* a : args) argv.push_back(const_cast<char*>(a));
        argv.push_back(nullptr);
        ::execv(tool.c_str(), argv.data());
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
    double toolAtOne = -1;  // the tool's own threads, a second into the stream
    Clock::time_point oneAt{};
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
        if (toolAtOne < 0 && now - started >= std::chrono::seconds(1)) {
            toolAtOne = threadSeconds(pid, false);
            oneAt = now;
        }
    }
    const double standIn = threadSeconds(pid, true);
    const double toolAtEnd = threadSeconds(pid, false);
    const double steadyWall = std::chrono::duration<double>(Clock::now() - oneAt).count();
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
    std::printf("capture, 48 kHz stereo in, %s out, at real time, %.1f s: %.2f%% of a core\n", label, wall, 100.0 * cpu / wall);
    if (standIn >= 0) {
        std::printf("  the tool's own threads: %.2f%% of a core, start-up included; the stand-in's: %.2f%%\n",
                    100.0 * (cpu - standIn) / wall, 100.0 * standIn / wall);
    }
    if (toolAtOne >= 0 && toolAtEnd >= 0 && steadyWall > 0) {
        std::printf("  the tool's own threads once streaming (after its first second): %.2f%% of a core (goal: under 0.5%%)\n",
                    100.0 * (toolAtEnd - toolAtOne) / steadyWall);
    }
    std::printf("  from callback to the reader: p50 %.2f ms, p99 %.2f ms over %zu reads (goal: p99 under %.1f ms, two IO buffers)\n",
                at(0.5), at(0.99), lateMs.size(), twoBuffersMs);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: capture_bench TOOL WORKDIR [SECONDS]\n");
        return 2;
    }
    const std::string world = std::string(argv[2]) + "/capture-world.json";
    const double seconds = argc > 3 ? std::atof(argv[3]) : 5.0;
    std::ofstream(world) << R"({"defaultOutput":41,"devices":[{"id":41,"uid":"Speakers","name":"Speakers","output":[2]}],"playing":[]})";
    const int stereo = measure(argv[1], world, seconds, "48 kHz stereo f32le", {}, 48000, 8);
    const int mono = measure(argv[1], world, seconds, "16 kHz mono s16le", {"--rate", "16000", "--channels", "1", "--format", "s16le"},
                             16000, 2);
    int pulse = 0;
    if (const char* tool = std::getenv("LOOPWIRE_BENCH_PULSE_TOOL"); tool != nullptr && *tool != '\0') {
        pulse = measure(tool, world, seconds, "16 kHz mono s16le, on a PulseAudio server,",
                        {"--rate", "16000", "--channels", "1", "--format", "s16le"}, 16000, 2);
    }
    return stereo != 0 ? stereo : mono != 0 ? mono : pulse;
}
