/*
 * Forks and execs the built tool with a controlled environment, then turns what the run leaves
 * behind into values that tests can compare. A World owns a temporary folder with the world file
 * and the trace beside it; its run method prepares an Exec, forks, drains the child's pipes, reaps
 * it, and only then reads the trace and the world file back. startTool and waitTool split the same
 * job in two, for tests that act while the tool is running. The ToolRun methods work purely on the
 * parsed trace lines and touch no files.
 */
#include "support/tool_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testing_support {

namespace {

std::string readAll(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal can interrupt the read before data arrives, which is not the end of the stream,
        // so it tries again.
        if (n < 0 && errno == EINTR) continue;
        // End of file comes only once every copy of the write end is closed, which is why the
        // caller must close its own copy after the fork and before calling this.
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

// A null-terminated list of pointers into these texts, for exec.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    // The pointers lead into the strings' own buffers, so the texts must outlive the list and must
    // not be changed or resized while it is in use.
    std::vector<char*> pointers;
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// This process's environment with the stand-in's two variables set as
// given (an empty path: left out).
std::vector<std::string> environmentFor(const std::string& worldPath, const std::string& tracePath) {
    std::vector<std::string> out;
    for (char** each = environ; *each != nullptr; ++each) {
        const std::string entry = *each;
        // rfind with position 0 matches only at the start, making this a prefix test. Dropping
        // inherited entries first keeps the variables from appearing twice when they are added
        // below.
        if (entry.rfind("LOOPWIRE_SIM_WORLD=", 0) != 0 && entry.rfind("LOOPWIRE_SIM_TRACE=", 0) != 0) out.push_back(entry);
    }
    if (!worldPath.empty()) out.push_back("LOOPWIRE_SIM_WORLD=" + worldPath);
    if (!tracePath.empty()) out.push_back("LOOPWIRE_SIM_TRACE=" + tracePath);
    return out;
}

// Everything a child needs to exec the tool, made before the fork: the
// child of a process with other threads may only call what is
// async-signal-safe (no allocation: another thread may hold the allocator's
// lock at the fork, and the child would wait for it for ever).
struct Exec {
    std::string path = toolPath();
    std::vector<std::string> words, environment;
    // Members are initialised in the order declared, so these must stay after words and
    // environment, whose strings they point into.
    std::vector<char*> argv, envp;

    Exec(std::vector<std::string> args, const std::string& worldPath, const std::string& tracePath)
        : words(std::move(args)), environment(environmentFor(worldPath, tracePath)),
          argv(pointersTo(words)), envp(pointersTo(environment)) {}
    Exec(const Exec&) = delete;  // argv and envp point into this one's texts
    Exec& operator=(const Exec&) = delete;
    [[noreturn]] void run() const {
        ::execve(path.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
};

// A run ended by a signal, such as the SIGALRM from alarmSeconds, gives -1, while 127 is what the
// child returns when execve fails.
int exitStatus(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1; }

}  // namespace

Output shell(const std::string& command) {
    Output out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.text.append(buffer, n);
    out.status = exitStatus(::pclose(pipe));
    return out;
}

TempDir::TempDir() {
    // mkdtemp overwrites the six X characters in place, so the pattern must be a writable string,
    // and it holds the real folder name only after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "loopwire-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The overload taking an error code reports failure without throwing a filesystem error out of
    // the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> ToolRun::calls() const {
    std::vector<std::string> out;
    for (const Json& line : trace) {
        std::string op = line.value("op", "");
        if (op == "size" || op == "get" || op == "set") {
            std::string text = op + " " + std::to_string(line["object"].get<unsigned long>()) + " " +
                               line.value("selector", "");
            // The global scope is left implicit: object 1, selector dOut, scope glob and value 100
            // in a set line give "set 1 dOut 100", while another scope would stand before the
            // value.
            if (line.value("scope", "") != "glob") text += " " + line.value("scope", "");
            if (op == "set" && line.contains("value")) text += " " + std::to_string(line["value"].get<unsigned long>());
            out.push_back(text);
        } else if (op == "destroy") {
            out.push_back("destroy " + std::to_string(line["id"].get<unsigned long>()));
        } else if (op == "create") {
            out.push_back("create");
        } else if (op == "exists") {
            out.push_back("exists " + line.value("path", ""));
        }
    }
    return out;
}

long ToolRun::live() const {
    for (const Json& line : trace) {
        if (line.value("op", "") == "end") return line["live"].get<long>();
    }
    return -1;
}

std::vector<Json> ToolRun::lines(const std::string& op) const {
    std::vector<Json> out;
    for (const Json& line : trace) {
        if (line.value("op", "") == op) out.push_back(line);
    }
    return out;
}

World::World(const Json& world) { write(world); }

void World::write(const Json& world) const {
    // The temporary stream is closed at the end of this statement, so the text is flushed before a
    // later run opens the file.
    std::ofstream(worldPath(), std::ios::binary | std::ios::trunc) << world.dump(2);
}

std::string World::readFile() const { return readText(worldPath()); }

ToolRun World::run(const std::vector<std::string>& args, const RunOptions& options) const {
    // Without this, a run that writes no trace would be credited with the lines of the previous
    // one.
    std::filesystem::remove(tracePath());
    std::vector<std::string> words{options.argv0};
    words.insert(words.end(), args.begin(), args.end());
    int outPipe[2], errPipe[2];
    if (::pipe(outPipe) != 0 || ::pipe(errPipe) != 0) throw std::runtime_error("pipe failed");
    if (options.closedStdout) {  // no reader anywhere: every write gets EPIPE
        ::close(outPipe[0]);
        // Marks the end as already closed, so that the child does not close that number again.
        outPipe[0] = -1;
    }
    const Exec exec(words, options.useWorld ? worldPath() : "", tracePath());
    pid_t pid = ::fork();
    if (pid == 0) {
        if (!options.stdoutPath.empty()) {
            // Opened without O_CREAT, so the path must already exist, as a device does.
            int fd = ::open(options.stdoutPath.c_str(), O_WRONLY);
            ::dup2(fd, 1);
        } else {
            ::dup2(outPipe[1], 1);
        }
        ::dup2(errPipe[1], 2);
        if (outPipe[0] >= 0) ::close(outPipe[0]);
        ::close(outPipe[1]);
        ::close(errPipe[0]);
        ::close(errPipe[1]);
        ::signal(SIGPIPE, SIG_DFL);  // as a caller's shell would leave it
        if (options.alarmSeconds != 0) ::alarm(options.alarmSeconds);  // survives the exec
        exec.run();
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    ToolRun result;
    if (!options.closedStdout) {
        // With stdoutPath set nothing is written to this pipe, so it ends at once and out stays
        // empty.
        result.out = readAll(outPipe[0]);
        ::close(outPipe[0]);
    }
    result.err = readAll(errPipe[0]);
    ::close(errPipe[0]);
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    result.status = exitStatus(raw);
    result.trace = readTrace(tracePath());
    try {
        // A missing or unparsable world file leaves the optional empty instead of failing the run.
        if (std::filesystem::is_regular_file(worldPath())) result.world = Json::parse(readText(worldPath()));
    } catch (const std::exception&) {
    }
    return result;
}

std::string toolPath() { return LOOPWIRE_TOOL_PATH; }

int startTool(const std::vector<std::string>& args, const std::string& worldPath, const std::string& tracePath,
              const std::string& outPath) {
    std::vector<std::string> words{"loopwire"};
    words.insert(words.end(), args.begin(), args.end());
    const Exec exec(words, worldPath, tracePath);
    pid_t pid = ::fork();
    if (pid == 0) {
        // Both outputs share one open file and so one offset, which makes them follow each other
        // instead of overwriting.
        int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        exec.run();
    }
    return pid;
}

int waitTool(int pid) {
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    return exitStatus(raw);
}

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // A file that cannot be opened yields an empty string, so a missing trace reads as no lines.
    text << in.rdbuf();
    return text.str();
}

std::vector<Json> readTrace(const std::string& path) {
    std::vector<Json> lines;
    // A line that is not JSON, a blank one included, makes the parse throw; the newline ending the
    // last line adds no extra entry.
    std::istringstream in(readText(path));
    std::string line;
    while (std::getline(in, line)) lines.push_back(Json::parse(line));
    return lines;
}

}  // namespace testing_support
