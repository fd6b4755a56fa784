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

void trace(Json line) {
    Run& r = run();
    Json out = Json::object();
    out["t"] = elapsedMicros();
    for (auto& item : line.items()) out[item.key()] = std::move(item.value());
    writeLine(r.traceFd, out);
}

void traceError(const std::string& what) { trace(Json{{"op", "error"}, {"what", what}}); }

void endRun() {
    if (current == nullptr) return;
    Json end = Json::object();
    end["t"] = elapsedMicros();
    end["op"] = "end";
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
