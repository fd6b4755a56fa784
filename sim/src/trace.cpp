/*
 * Appends JSON lines to the trace file and reports unusable files on standard error. One static
 * state holds the descriptor, the path and the start of the clock; whichever function needs the
 * trace first begins it, and endTrace resets it. A descriptor of -1 means that no trace is
 * written, while the clock still runs.
 */
#include "trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace simaudio::detail {

namespace {

using Json = nlohmann::ordered_json;

struct Trace {
    bool begun = false;
    int64_t startMicros = 0;
    int fd = -1;
    std::string path;
};

Trace state;

// The steady clock keeps elapsed times from jumping when the wall clock is set.
int64_t monotonicMicros() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// A trace whose write fails (a device such as /dev/full) is named once, and
// then no more is tried.
void writeLine(const Json& line) {
    if (state.fd < 0) return;
    if (writeAll(state.fd, line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n")) return;
    // Saved first, because close() may change errno.
    const int error = errno;
    ::close(state.fd);
    // From here tracing() answers false, so traceError builds no further line.
    state.fd = -1;
    tellCaller(state.path, std::string("cannot write to it: ") + std::strerror(error), "no trace is written");
}

}  // namespace

bool writeAll(int fd, const std::string& text) {
    size_t written = 0;
    while (written < text.size()) {
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        // A signal before any byte was written is no failure, so the same part is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<size_t>(n);
    }
    return true;
}

void beginTrace() {
    if (state.begun) return;
    // Set even when no file is named or it cannot be opened, so the environment is read and a
    // failure told once per run.
    state.begun = true;
    state.startMicros = monotonicMicros();
    const char* path = std::getenv("LOOPWIRE_SIM_TRACE");
    if (path == nullptr || *path == '\0') return;
    state.path = path;
    // O_APPEND puts each write at the file's current end, so earlier lines stay.
    state.fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (state.fd < 0) tellCaller(path, std::string("cannot append to it: ") + std::strerror(errno), "no trace is written");
}

// The path as the message shows it: as it is, or in double quotes when it
// would not show as itself (blank at either end, or a control character).
std::string shownPath(const std::string& path) {
    bool plain = !path.empty() && path.front() != ' ' && path.back() != ' ';
    for (char c : path) plain = plain && static_cast<unsigned char>(c) >= 0x20;
    return plain ? path : "\"" + path + "\"";
}

void tellCaller(const std::string& path, const std::string& reason, const std::string& what) {
    std::string line = "loopwire (simulated audio system): " + shownPath(path) + ": " + reason + "; " + what;
    for (char& c : line) {
        if (static_cast<unsigned char>(c) < 0x20) c = '?';  // one line, whatever the path holds
    }
    writeAll(STDERR_FILENO, line + '\n');
}

bool tracing() {
    beginTrace();
    return state.fd >= 0;
}

int64_t elapsedMicros() {
    beginTrace();
    return monotonicMicros() - state.startMicros;
}

Json traceLine(const char* op) {
    Json line = Json::object();
    line["t"] = elapsedMicros();
    line["op"] = op;
    return line;
}

void trace(const Json& line) {
    beginTrace();
    writeLine(line);
}

void traceError(const std::string& what) {
    if (!tracing()) return;
    Json line = traceLine("error");
    line["what"] = what;
    trace(line);
}

void endTrace(long live) {
    if (!state.begun) return;
    // Built while the state is still begun, so its time counts from the same start as the lines
    // before it.
    Json end = traceLine("end");
    end["live"] = live;
    writeLine(end);
    if (state.fd >= 0) ::close(state.fd);
    // Clears begun as well, so the next use reads the environment again and restarts the clock.
    state = Trace{};
}

}  // namespace simaudio::detail
