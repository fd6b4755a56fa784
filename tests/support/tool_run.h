// Whole runs of the built tool against a world file, as a caller sees them:
// stdout, stderr, exit status, and the stand-in's trace and world afterwards.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace testing_support {

using Json = nlohmann::ordered_json;

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct RunOptions {
    std::string argv0 = "loopwire";
    bool useWorld = true;         // false: LOOPWIRE_SIM_WORLD left unset (the demo world)
    std::string stdoutPath;       // non-empty: stdout goes to this file (e.g. /dev/full)
    bool closedStdout = false;    // stdout is a pipe whose reader has gone
    unsigned alarmSeconds = 0;    // non-zero: the run is killed by SIGALRM if it takes longer
};

struct ToolRun {
    std::string out;
    std::string err;
    int status = -1;              // exit status, or -1 when it did not exit normally
    std::vector<Json> trace;      // every trace line, end line included
    std::optional<Json> world;    // the world file afterwards, when it parses

    // The trace's audio calls, one short text each ("get 41 uid ",
    // "set 1 dOut 100", "destroy 60", "create", "exists <path>"), end and
    // error lines left out.
    std::vector<std::string> calls() const;
    // The end line's live count, or -1 without an end line.
    long live() const;
    // The lines of one op.
    std::vector<Json> lines(const std::string& op) const;
};

// A world on disk, the trace beside it, and runs of the tool against both.
class World {
public:
    explicit World(const Json& world);
    std::string worldPath() const { return dir_.file("world.json"); }
    std::string tracePath() const { return dir_.file("trace.jsonl"); }
    const TempDir& dir() const { return dir_; }
    void write(const Json& world) const;
    std::string readFile() const;
    // Runs the tool with these arguments (after argv[0]); the trace holds
    // this run's lines only.
    ToolRun run(const std::vector<std::string>& args, const RunOptions& options = {}) const;

private:
    TempDir dir_;
};

// The path of the built tool.
std::string toolPath();

// Starts the tool without waiting; returns the child's pid. Its output goes
// to the given files.
int startTool(const std::vector<std::string>& args, const std::string& worldPath, const std::string& tracePath,
              const std::string& outPath);
// Waits for a child started by startTool; its exit status or -1.
int waitTool(int pid);

std::string readText(const std::string& path);

struct Output {
    std::string text;  // standard output
    int status = -1;   // exit status, or -1 when it did not exit normally
};
// Runs a command line with /bin/sh and collects its standard output.
Output shell(const std::string& command);
std::vector<Json> readTrace(const std::string& path);

}  // namespace testing_support
