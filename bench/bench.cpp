// Times whole runs of the tool on the demo world and on worlds of 1,000 and
// 10,000 devices (BlackHole last), against a trivial C++ program, and counts
// the audio-system calls of each run from the trace.
//
// usage: bench TOOL TRIVIAL WORKDIR
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::json;

struct Timing {
    double wallMs = 0;
    double cpuMs = 0;
};

// One run with stdout to /dev/null; world unset for the demo world.
Timing runOnce(const std::string& program, const std::vector<std::string>& args, const std::string& world,
               const std::string& trace) {
    // Built before the fork; the child's argv points into these strings, so they must stay
    // unchanged until execv.
    std::vector<std::string> words = {program};
    words.insert(words.end(), args.begin(), args.end());
    // The clock starts before the fork, so wall time covers making the process, the run itself and
    // its reaping.
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        if (world.empty()) {
            unsetenv("LOOPWIRE_SIM_WORLD");
        } else {
            setenv("LOOPWIRE_SIM_WORLD", world.c_str(), 1);
        }
        if (trace.empty()) {
            unsetenv("LOOPWIRE_SIM_TRACE");
        } else {
            setenv("LOOPWIRE_SIM_TRACE", trace.c_str(), 1);
        }
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only when execv fails. _exit leaves without running the parent's exit handlers
        // or flushing the copied stdio buffers.
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    // wait4 reports the resource use of this one child, where getrusage for children would add up
    // the earlier runs too.
    wait4(pid, &status, 0, &usage);
    Timing t;
    t.wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    t.cpuMs = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
              (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    return t;
}

// Builds a world of `devices` entries, given at least two, or three with the aggregate. BlackHole
// comes last, so a search by name walks the whole list. For 4 with an aggregate the loop adds one
// filler: 1 + 1 + 1 is below 4, but 2 + 1 + 1 is not.
Json worldOf(size_t devices, bool withAggregate) {
    Json list = Json::array();
    list.push_back({{"id", 41}, {"uid", "BuiltInSpeakerDevice"}, {"name", "Built-in Speakers"}, {"output", {2}}});
    for (size_t i = 0; list.size() + 1 + (withAggregate ? 1 : 0) < devices; ++i) {
        // Filler ids start at 1000, clear of 41, 52 and 60, and for 10,000 devices end at 10997 at
        // most, below nextID.
        list.push_back({{"id", 1000 + i}, {"uid", "Device" + std::to_string(i)}, {"name", "Device " + std::to_string(i)},
                        {"output", {2}}});
    }
    if (withAggregate) {
        list.push_back({{"id", 60}, {"uid", "com.ovra.audio"}, {"name", "Ovra Audio"}, {"output", {2, 2}},
                        {"aggregate", {{"private", 0}, {"stacked", 0}, {"subdevices", {"BuiltInSpeakerDevice", "BlackHole2ch_UID"}}}}});
    }
    list.push_back({{"id", 52}, {"uid", "BlackHole2ch_UID"}, {"name", "BlackHole 2ch"}, {"output", {2}}});
    return {{"defaultOutput", 41}, {"nextID", 100000}, {"files", Json::array()}, {"devices", list}};
}

struct Case {
    std::string command;
    std::vector<std::string> args;
    bool withAggregate;
};

// A line without an op counts as a call too, and a trace that cannot be opened gives 0.
int callCount(const std::string& trace) {
    std::ifstream in(trace);
    std::string line;
    int calls = 0;
    while (std::getline(in, line)) {
        std::string op = Json::parse(line).value("op", "");
        if (op != "end" && op != "error") ++calls;
    }
    return calls;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench TOOL TRIVIAL WORKDIR\n");
        return 2;
    }
    const std::string tool = argv[1], trivial = argv[2], work = argv[3];
    // The operands of restore are the ids that worldOf gives the speakers (41) and the aggregate
    // (60), so the two places must change together.
    const std::vector<Case> cases = {
        {"check", {"check"}, false},
        {"restore", {"restore", "41", "60"}, true},
        {"create", {"create"}, true},
    };
    // "small": the demo world's devices and, for restore and create, an
    // earlier aggregate, so that create destroys it and pauses.
    const std::vector<std::pair<std::string, size_t>> sizes = {
        {"demo", 0}, {"small", 4}, {"1000", 1000}, {"10000", 10000}};

    // The list must not be empty, as the sum is divided by its size.
    auto mean = [](const std::vector<Timing>& runs, double Timing::*field) {
        double sum = 0;
        for (const Timing& t : runs) sum += t.*field;
        return sum / static_cast<double>(runs.size());
    };
    std::vector<Timing> base;
    for (int i = 0; i < 200; ++i) base.push_back(runOnce(trivial, {}, "", ""));
    const double baseWall = mean(base, &Timing::wallMs), baseCpu = mean(base, &Timing::cpuMs);
    std::printf("trivial program: %.3f ms wall, %.3f ms cpu per run\n\n", baseWall, baseCpu);
    std::printf("%-8s %-6s %6s %10s %10s %8s %8s %7s\n", "command", "world", "runs", "wall ms", "cpu ms", "wall x",
                "cpu x", "calls");
    std::printf("(wall x and cpu x: the run's time over the trivial program's; for create, wall x leaves out the 200 ms pause)\n");

    std::map<std::string, std::map<std::string, double>> walls;
    for (const Case& c : cases) {
        for (const auto& [label, size] : sizes) {
            const bool demo = size == 0;
            const std::string world = demo ? "" : work + "/world.json";
            const Json content = demo ? Json() : worldOf(size, c.withAggregate);
            const std::string text = content.dump();
            // Fewer runs where each takes longer: create gets 10 everywhere, while check and
            // restore get 200 on the two small worlds, 50 on 1,000 devices and 10 on 10,000.
            const int runs = c.command == "create" ? 10 : (size <= 4 ? 200 : (size == 1000 ? 50 : 10));
            auto prepare = [&] {
                // The temporary stream closes at the end of this statement, so the file is
                // complete before the next fork. Writing it before each run gives them all the
                // same start, whatever the last one left there.
                if (!demo) std::ofstream(world, std::ios::trunc) << text;
            };
            std::vector<Timing> timings;
            for (int i = 0; i < runs; ++i) {
                prepare();
                timings.push_back(runOnce(tool, c.args, world, ""));
            }
            prepare();
            // Calls are counted in a run of their own, so that writing the trace adds nothing to
            // the timings. The old trace is removed first, so that no earlier case is counted
            // again.
            const std::string trace = work + "/trace.jsonl";
            std::remove(trace.c_str());
            runOnce(tool, c.args, world, trace);
            const double wall = mean(timings, &Timing::wallMs), cpu = mean(timings, &Timing::cpuMs);
            walls[c.command][label] = wall;
            // The demo world has no earlier aggregate, so create there does not
            // pause; the ratio leaves the pause out.
            const double pause = c.command == "create" && !demo ? 200.0 : 0.0;
            std::printf("%-8s %-6s %6d %10.3f %10.3f %8.2f %8.2f %7d\n", c.command.c_str(), label.c_str(), runs, wall,
                        cpu, (wall - pause) / baseWall, cpu / baseCpu, callCount(trace));
        }
    }
    std::printf("\nscaling from 1,000 to 10,000 devices (wall time, create without its 200 ms pause):\n");
    for (const Case& c : cases) {
        const double pause = c.command == "create" ? 200.0 : 0.0;
        // Taking the pause off both sides keeps it from hiding the growth: walls of 210 and 300 ms
        // give 100 / 10 = 10.00x, not 1.43x.
        std::printf("  %-8s %.2fx\n", c.command.c_str(),
                    (walls[c.command]["10000"] - pause) / (walls[c.command]["1000"] - pause));
    }
    return 0;
}
