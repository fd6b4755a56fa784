#include "run.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "objects.h"
#include "simaudio/control.h"

namespace simaudio::detail {

namespace {

Run* current = nullptr;
bool exitHandlerInstalled = false;

int64_t monotonicMicros() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

void writeLine(int fd, const Json& line) {
    if (fd < 0) return;
    std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    size_t written = 0;
    while (written < text.size()) {
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n <= 0) return;
        written += static_cast<size_t>(n);
    }
}

void atExit() { endRun(); }

}  // namespace

Run& run() {
    if (current != nullptr) return *current;
    current = new Run;
    current->startMicros = monotonicMicros();
    const char* tracePath = std::getenv("LOOPWIRE_SIM_TRACE");
    if (tracePath != nullptr && *tracePath != '\0') {
        current->traceFd = ::open(tracePath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    if (!exitHandlerInstalled) {
        std::atexit(atExit);
        exitHandlerInstalled = true;
    }
    current->store.open();
    return *current;
}

int64_t elapsedMicros() { return monotonicMicros() - run().startMicros; }

bool tracing() { return run().traceFd >= 0; }

Json traceLine(const char* op) {
    Json line = Json::object();
    line["t"] = elapsedMicros();
    line["op"] = op;
    return line;
}

void trace(const Json& line) { writeLine(run().traceFd, line); }

void traceError(const std::string& what) {
    if (!tracing()) return;
    Json line = traceLine("error");
    line["what"] = what;
    trace(line);
}

void endRun() {
    if (current == nullptr) return;
    Json end = traceLine("end");
    end["live"] = liveCount();
    writeLine(current->traceFd, end);
    if (current->traceFd >= 0) ::close(current->traceFd);
    current->store.close();
    delete current;
    current = nullptr;
}

}  // namespace simaudio::detail

namespace simaudio {

void reset() {
    detail::endRun();
    detail::freeAllObjects();
}

long liveObjects() { return detail::liveCount(); }

}  // namespace simaudio
