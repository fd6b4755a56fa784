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

namespace testing_support {

namespace {

std::string readAll(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

std::vector<char*> argvOf(std::vector<std::string>& words) {
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    return argv;
}

void setEnvironment(const std::string& worldPath, const std::string& tracePath) {
    if (worldPath.empty()) {
        ::unsetenv("LOOPWIRE_SIM_WORLD");
    } else {
        ::setenv("LOOPWIRE_SIM_WORLD", worldPath.c_str(), 1);
    }
    if (tracePath.empty()) {
        ::unsetenv("LOOPWIRE_SIM_TRACE");
    } else {
        ::setenv("LOOPWIRE_SIM_TRACE", tracePath.c_str(), 1);
    }
}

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
    std::string pattern = (std::filesystem::temp_directory_path() / "loopwire-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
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
    std::ofstream(worldPath(), std::ios::binary | std::ios::trunc) << world.dump(2);
}

std::string World::readFile() const { return readText(worldPath()); }

ToolRun World::run(const std::vector<std::string>& args, const RunOptions& options) const {
    std::filesystem::remove(tracePath());
    std::vector<std::string> words{options.argv0};
    words.insert(words.end(), args.begin(), args.end());
    int outPipe[2], errPipe[2];
    if (::pipe(outPipe) != 0 || ::pipe(errPipe) != 0) throw std::runtime_error("pipe failed");
    if (options.closedStdout) {  // no reader anywhere: every write gets EPIPE
        ::close(outPipe[0]);
        outPipe[0] = -1;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        setEnvironment(options.useWorld ? worldPath() : "", tracePath());
        if (!options.stdoutPath.empty()) {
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
        std::vector<char*> argv = argvOf(words);
        ::execv(toolPath().c_str(), argv.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    ToolRun result;
    if (!options.closedStdout) {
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
    pid_t pid = ::fork();
    if (pid == 0) {
        setEnvironment(worldPath, tracePath);
        int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        std::vector<char*> argv = argvOf(words);
        ::execv(toolPath().c_str(), argv.data());
        ::_exit(127);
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
    text << in.rdbuf();
    return text.str();
}

std::vector<Json> readTrace(const std::string& path) {
    std::vector<Json> lines;
    std::istringstream in(readText(path));
    std::string line;
    while (std::getline(in, line)) lines.push_back(Json::parse(line));
    return lines;
}

}  // namespace testing_support
