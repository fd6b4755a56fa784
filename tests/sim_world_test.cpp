// The simulated audio system's delays, and world files that must not crash,
// hang or exhaust a run: whole runs of the tool, read through the trace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <thread>

#include "support/tool_run.h"

using namespace testing_support;
using ::testing::HasSubstr;

namespace {

const Json kWorld = Json::parse(R"({
  "defaultOutput": 41, "nextID": 100, "files": [],
  "devices": [
    {"id": 41, "uid": "Speakers", "name": "Speakers", "output": [2]},
    {"id": 52, "uid": "BlackHole2ch_UID", "name": "BlackHole 2ch", "output": [2]}
  ]})");

const char kCreated[] = "{\"deviceID\":100,\"originalOutputID\":41,\"blackholeUID\":\"BlackHole2ch_UID\",\"outputSet\":true}\n";

Json withDelay(const std::string& key, int64_t ms, Json world = kWorld) {
    world["delaysMs"] = {{key, ms}};
    return world;
}

// The delaysMs key that governs a trace line's call.
std::string delayKeyOf(const Json& line) {
    const std::string op = line.value("op", "");
    if (op == "create" || op == "destroy" || op == "exists") return op;
    if (op != "size" && op != "get" && op != "set") return "";
    if (line["object"] != 1) return op == "set" ? "" : "deviceGet";
    const std::string selector = line.value("selector", "");
    if (selector == "dev#") return op == "size" ? "devicesSize" : "devicesGet";
    if (selector == "dOut") return op == "set" ? "defaultOutputSet" : op == "get" ? "defaultOutputGet" : "";
    return "";
}

int64_t sinceMs(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

class DelayedCall : public ::testing::TestWithParam<const char*> {};

// Every call of the delayed kind takes at least the delay, counted from the
// call before it; every other call answers at once.
TEST_P(DelayedCall, WaitsExactlyWhereItsKeySays) {
    const std::string key = GetParam();
    const int64_t delayMicros = 150000;
    World world(withDelay(key, delayMicros / 1000));
    int delayed = 0;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"check"}, {"create"}, {"restore", "41", "100"}}) {
        ToolRun run = world.run(args);
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(run.err, "");
        int64_t previous = 0;
        for (const Json& line : run.trace) {
            const int64_t t = line["t"].get<int64_t>();
            if (line["op"] != "end") {
                if (delayKeyOf(line) == key) {
                    ++delayed;
                    EXPECT_GE(t - previous, delayMicros) << line.dump();
                } else {
                    EXPECT_LT(t - previous, delayMicros) << line.dump();
                }
            }
            previous = t;
        }
    }
    EXPECT_GT(delayed, 0) << "no call of this kind was made";
}

INSTANTIATE_TEST_SUITE_P(Keys, DelayedCall,
                         ::testing::Values("defaultOutputGet", "defaultOutputSet", "devicesSize", "devicesGet",
                                           "create", "destroy", "deviceGet", "exists"));

TEST(Delays, AFaultIsReturnedAfterTheWait) {
    Json world = withDelay("create", 300);
    world["faults"] = {{"create", -50}};
    World slow(world);
    const auto start = std::chrono::steady_clock::now();
    ToolRun run = slow.run({"create"});
    EXPECT_GE(sinceMs(start), 300);
    EXPECT_EQ(run.out, "{\"error\":\"create failed (status -50)\"}\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_GE(run.lines("create").at(0)["t"].get<int64_t>(), 300000);
}

// The wait comes before the change, under the world's lock: a run killed
// during it leaves the world file exactly as it was, and the next run is not
// held up.
TEST(Delays, RunKilledDuringTheWaitChangesNothing) {
    World world(withDelay("create", 5000));
    const std::string before = world.readFile();
    const int pid = startTool({"create"}, world.worldPath(), world.tracePath(), world.dir().file("out"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(world.readFile(), before);  // nothing changed yet, halfway through the wait
    ::kill(pid, SIGKILL);
    waitTool(pid);
    EXPECT_EQ(world.readFile(), before);
    EXPECT_EQ(readText(world.dir().file("out")), "");
    EXPECT_FALSE(std::filesystem::exists(world.worldPath() + ".tmp"));

    const auto start = std::chrono::steady_clock::now();
    ToolRun check = world.run({"check"});
    EXPECT_LT(sinceMs(start), 2000);
    EXPECT_EQ(check.out, "{\"installed\":true,\"deviceUID\":\"BlackHole2ch_UID\",\"deviceName\":\"BlackHole 2ch\"}\n");
}

TEST(Delays, OtherRunsWaitForTheLockMeanwhile) {
    World world(withDelay("create", 600));
    const auto start = std::chrono::steady_clock::now();
    const int creating = startTool({"create"}, world.worldPath(), "", world.dir().file("create.out"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int checking = startTool({"check"}, world.worldPath(), "", world.dir().file("check.out"));
    EXPECT_EQ(waitTool(checking), 0);
    EXPECT_GE(sinceMs(start), 600);
    EXPECT_EQ(readText(world.dir().file("create.out")), kCreated);  // it had finished first
    EXPECT_EQ(waitTool(creating), 0);
}

// World files that cannot be used: each is the caller's mistake, so the run
// answers as a stopped audio system does, at once and with one reply line,
// names the file and the reason in one line on standard error, and puts the
// reason in the trace.
struct BadWorld {
    const char* name;
    std::function<std::string(const TempDir&)> make;  // returns the path to use
    const char* reason;
};

std::ostream& operator<<(std::ostream& out, const BadWorld& c) { return out << c.name; }

std::string nested(size_t levels) { return "{\"x\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}"; }

std::string writeFile(const TempDir& dir, const std::string& text) {
    std::ofstream(dir.file("world.json"), std::ios::binary) << text;
    return dir.file("world.json");
}

class RefusedWorld : public ::testing::TestWithParam<BadWorld> {};

TEST_P(RefusedWorld, StopsTheAudioSystemAndNamesTheFileOnce) {
    TempDir dir;
    const std::string path = GetParam().make(dir);
    // The run's world file is a symbolic link to the file under test.
    World world(Json::object());
    std::filesystem::remove(world.worldPath());
    std::filesystem::create_symlink(path, world.worldPath());
    RunOptions options;
    options.alarmSeconds = 20;  // a hang fails the test instead of holding it
    ToolRun run = world.run({"create"}, options);
    EXPECT_EQ(run.out, "{\"error\":\"BlackHole not found\"}\n");
    EXPECT_EQ(run.status, 1);
    const std::string named = "loopwire (simulated audio system): " + world.worldPath() + ": ";
    const std::string stop = "; every audio call answers 'stop'\n";
    EXPECT_THAT(run.err, ::testing::StartsWith(named));
    EXPECT_THAT(run.err, HasSubstr(GetParam().reason));
    EXPECT_THAT(run.err, ::testing::EndsWith(stop));
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    ASSERT_FALSE(run.trace.empty());
    EXPECT_EQ(run.trace.front()["op"], "error");
    EXPECT_THAT(run.trace.front()["what"].get<std::string>(), HasSubstr(GetParam().reason));
    EXPECT_EQ(run.lines("error").size(), 1u);
    EXPECT_EQ(run.trace.back()["op"], "end");
}

INSTANTIATE_TEST_SUITE_P(
    Files, RefusedWorld,
    ::testing::Values(
        BadWorld{"missing", [](const TempDir& dir) { return dir.file("basic.jsn"); }, "no such file"},
        BadWorld{"folder", [](const TempDir& dir) { return dir.path(); }, "not a regular file"},
        BadWorld{"dev_zero", [](const TempDir&) { return std::string("/dev/zero"); }, "not a regular file"},
        BadWorld{"pipe",
                 [](const TempDir& dir) {
                     ::mkfifo(dir.file("pipe").c_str(), 0644);
                     return dir.file("pipe");
                 },
                 "not a regular file"},
        BadWorld{"over_64_MiB",
                 [](const TempDir& dir) {
                     const std::string path = writeFile(dir, "{}");
                     std::filesystem::resize_file(path, (64u << 20) + 1);  // sparse: nothing is written
                     return path;
                 },
                 "larger than 67108864 bytes"},
        BadWorld{"nested_257_levels", [](const TempDir& dir) { return writeFile(dir, nested(257)); },
                 "nested deeper than 256 levels"},
        BadWorld{"nested_200000_brackets",
                 [](const TempDir& dir) { return writeFile(dir, std::string(200000, '[')); },
                 "nested deeper than 256 levels"},
        BadWorld{"brackets_in_strings_count_not",  // a string full of brackets, then a bad document
                 [](const TempDir& dir) { return writeFile(dir, "{\"x\":\"" + std::string(1000, '[') + "\\\"\",}"); },
                 "parse_error"},
        BadWorld{"not_json", [](const TempDir& dir) { return writeFile(dir, "running: false\n"); }, "malformed: "},
        BadWorld{"empty", [](const TempDir& dir) { return writeFile(dir, ""); }, "malformed: "},
        BadWorld{"running_not_a_truth_value",
                 [](const TempDir& dir) { return writeFile(dir, R"({"running": "no"})"); },
                 "malformed: running is neither true nor false"},
        BadWorld{"device_without_id",
                 [](const TempDir& dir) { return writeFile(dir, R"({"devices": [{"uid": "x"}]})"); },
                 "malformed: devices[0] has no id"},
        BadWorld{"delay_not_a_frame_count",
                 [](const TempDir& dir) {
                     return writeFile(dir, R"({"devices": [{"id": 43, "input": [1], "inputSafetyOffset": -1}]})");
                 },
                 "malformed: devices[0].inputSafetyOffset is out of range"},
        BadWorld{"stream_delay_not_a_number",
                 [](const TempDir& dir) {
                     return writeFile(dir, R"({"devices": [{"id": 43, "input": [1], "inputStreamLatency": "24"}]})");
                 },
                 "malformed: devices[0].inputStreamLatency is not an integer"},
        BadWorld{"sub_device_uid_not_text",
                 [](const TempDir& dir) {
                     return writeFile(dir, R"({"devices": [{"id": 60, "aggregate": {"subdevices": [7]}}]})");
                 },
                 "malformed: devices[0].aggregate.subdevices[] is neither a string nor"}),
    [](const auto& info) { return std::string(info.param.name); });

// The world file's name may hold anything; the message stays one line.
TEST(RefusedWorldMessage, StaysOneLineWhateverThePathHolds) {
    TempDir dir;
    World world(Json::object());
    std::filesystem::remove(world.worldPath());
    std::filesystem::create_symlink(dir.file("two\nlines"), world.worldPath());
    ToolRun run = world.run({"check"});
    EXPECT_EQ(run.out, "{\"installed\":false,\"deviceUID\":\"\",\"deviceName\":\"\"}\n");
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

// A path that would not show as itself is quoted; others stand as they are.
TEST(RefusedWorldMessage, QuotesAPathOfBlanks) {
    TempDir dir;
    for (const auto& [path, shown] : std::vector<std::pair<std::string, std::string>>{
             {" ", "\" \""}, {"gone.json ", "\"gone.json \""}, {"gone.json", "gone.json"}}) {
        Output out = shell("cd " + dir.path() + " && LOOPWIRE_SIM_WORLD='" + path + "' '" + toolPath() +
                           "' check 2>&1 >/dev/null");
        EXPECT_EQ(out.text, "loopwire (simulated audio system): " + shown +
                                ": no such file; every audio call answers 'stop'\n");
    }
}

// A trace that cannot be written is named once on standard error; the run
// answers as it would without one.
TEST(UnwritableTrace, IsNamedOnceAndTheRunAnswers) {
    World world(kWorld);
    for (const std::string& trace : {world.dir().file("missing/trace.jsonl"), world.dir().path()}) {
        const std::string err = world.dir().file("err");
        Output out = shell("LOOPWIRE_SIM_WORLD='" + world.worldPath() + "' LOOPWIRE_SIM_TRACE='" + trace + "' '" +
                           toolPath() + "' create 2>'" + err + "'");
        EXPECT_EQ(out.status, 0);
        EXPECT_EQ(out.text, kCreated);
        const std::string said = readText(err);
        EXPECT_THAT(said, ::testing::StartsWith("loopwire (simulated audio system): " + trace + ": cannot append to it: "));
        EXPECT_THAT(said, ::testing::EndsWith("; no trace is written\n"));
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        world.write(kWorld);
    }
}

// A trace on a device that takes no writes: named once, then no more tried.
TEST(UnwritableTrace, ADeviceThatTakesNoWritesIsNamedOnce) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
    World world(kWorld);
    const std::string err = world.dir().file("err");
    Output out = shell("LOOPWIRE_SIM_WORLD='" + world.worldPath() + "' LOOPWIRE_SIM_TRACE=/dev/full '" + toolPath() +
                       "' create 2>'" + err + "'");
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.text, kCreated);
    const std::string said = readText(err);
    EXPECT_THAT(said, ::testing::StartsWith("loopwire (simulated audio system): /dev/full: cannot write to it: "));
    EXPECT_THAT(said, ::testing::EndsWith("; no trace is written\n"));
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
}

// Keys a world does not know are named in one line, and the world still
// loads and answers and keeps them; the caller's own notes are not named.
TEST(UnknownKeys, AreNamedOnceAndKept) {
    Json mistyped = kWorld;
    mistyped["devicez"] = Json::array();
    mistyped["_note"] = "mine";
    mistyped["devices"][0]["nmae"] = "Speakers";
    World world(mistyped);
    ToolRun run = world.run({"create"});
    EXPECT_EQ(run.out, kCreated);
    EXPECT_EQ(run.err, "loopwire (simulated audio system): " + world.worldPath() +
                           ": unknown keys \"devicez\", \"devices[0].nmae\"; they are ignored\n");
    Json after = Json::parse(world.readFile());
    EXPECT_EQ(after["devicez"], Json::array());
    EXPECT_EQ(after["devices"][0]["nmae"], "Speakers");
    // An empty world of misspelt keys is still named.
    World empty(Json::parse(R"({"devicez": []})"));
    EXPECT_THAT(empty.run({"check"}).err, HasSubstr(": unknown keys \"devicez\"; they are ignored\n"));
}

// A device's delays are keys of the world, named by no line, and kept.
TEST(UnknownKeys, TheDelaysOfADeviceAreKnown) {
    Json world = kWorld;
    world["devices"][0].update({{"inputLatency", 12}, {"inputSafetyOffset", 0}, {"inputStreamLatency", 4294967295u},
                                {"outputLatency", 480}, {"outputSafetyOffset", 96}});
    World delays(world);
    ToolRun run = delays.run({"create"});
    EXPECT_EQ(run.out, kCreated);
    EXPECT_EQ(run.err, "");
    ASSERT_TRUE(run.world);
    EXPECT_EQ((*run.world)["devices"][0]["inputStreamLatency"], 4294967295u);
}

TEST(WorldLimits, NestingOf256LevelsIsAWorld) {
    Json world = kWorld;
    Json deep = Json::array();
    for (int level = 2; level < 256; ++level) deep = Json::array({deep});  // 255 levels below the world
    world["_deep"] = deep;  // a note of the caller's: kept, never named
    World deepWorld(world);
    ToolRun run = deepWorld.run({"create"});
    EXPECT_EQ(run.out, kCreated);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.lines("error").empty());
    ASSERT_TRUE(run.world);
    EXPECT_EQ((*run.world)["_deep"], deep);  // kept through the rewrite
}

// A typo in the world's name, or a folder in its place, leaves no lock file
// behind.
TEST(WorldLimits, NoLockFileIsMadeBesideAMissingFileOrSomethingThatIsNotAFile) {
    World world(Json::object());
    std::filesystem::remove(world.worldPath());
    ToolRun missing = world.run({"check"});
    EXPECT_EQ(missing.status, 0);
    EXPECT_THAT(missing.err, HasSubstr(": no such file;"));
    EXPECT_FALSE(std::filesystem::exists(world.worldPath()));
    EXPECT_FALSE(std::filesystem::exists(world.worldPath() + ".lock"));
    std::filesystem::create_directory(world.worldPath());
    ToolRun folder = world.run({"check"});
    EXPECT_EQ(folder.status, 0);
    EXPECT_FALSE(std::filesystem::exists(world.worldPath() + ".lock"));
}

// "running": false is how a world says the audio system is down: every HAL
// call answers 'stop', silently, and the world is left as it was.
TEST(StoppedWorld, AnswersStopToEveryCallWithoutAWord) {
    Json stopped = kWorld;
    stopped["running"] = false;
    World world(stopped);
    const std::string before = world.readFile();
    struct Expected {
        std::vector<std::string> args;
        std::string out;
        int status;
    };
    for (const Expected& e : {Expected{{"check"}, "{\"installed\":false,\"deviceUID\":\"\",\"deviceName\":\"\"}\n", 0},
                              Expected{{"create"}, "{\"error\":\"BlackHole not found\"}\n", 1},
                              Expected{{"restore", "41", "60"}, "{\"success\":true}\n", 0}}) {
        SCOPED_TRACE(e.args.front());
        ToolRun run = world.run(e.args);
        EXPECT_EQ(run.out, e.out);
        EXPECT_EQ(run.status, e.status);
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(run.lines("error").empty());
        for (const Json& line : run.trace) {
            const std::string op = line.value("op", "");
            if (op != "exists" && op != "end") {
                EXPECT_EQ(line["status"], 1937010544) << line.dump();
            }
        }
        EXPECT_EQ(world.readFile(), before);
    }
}

}  // namespace
