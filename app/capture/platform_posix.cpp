// capture on Linux and macOS: a wake pipe that the stop signals write into,
// poll on it and on standard input, and POSIX files.
#include "app/capture/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

#include "app/capture/capture.h"

namespace {

// Turns stop signals, wakes from other threads and the end of standard input into one poll that
// the main thread waits in, and wraps the POSIX calls for output and files. A MainWake must exist
// first: it makes the pipe in Shared and installs the handlers. A signal or wakeMain then writes a
// byte that ends waitForWake, after which stopRequested tells whether a signal came.
std::atomic<int> stopSignal{0};
int signalWake = -1;

// The number is stored before the byte is written, so a main thread woken by that byte already
// sees the stop.
void onSignal(int number) {
    stopSignal = number;
    const char byte = 1;
    if (signalWake >= 0) (void)!::write(signalWake, &byte, 1);
}

}  // namespace

std::optional<std::string> optionsRefused(const Options&) { return std::nullopt; }

void nameThisThread([[maybe_unused]] const char* name) {
#if defined(__linux__)
    // Linux takes at most 15 characters; a longer name is refused and the old one stays.
    pthread_setname_np(pthread_self(), name);
#endif
}

void prepareStandardStreams() { std::signal(SIGPIPE, SIG_IGN); }

MainWake::MainWake(Shared& s) : shared(s) {
    made = ::pipe(shared.wake) == 0;
    if (!made) return;
    // Non-blocking, so a full pipe cannot hang a signal handler or wakeMain; the byte lost then
    // doesn't matter, as those already waiting wake the reader.
    for (int fd : shared.wake) {
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    signalWake = shared.wake[1];
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (int number : {SIGTERM, SIGINT, SIGHUP}) sigaction(number, &action, nullptr);
}

MainWake::~MainWake() {
    // Cleared before the closes, since the handlers stay installed: a later signal must not write
    // to a closed or reused descriptor.
    signalWake = -1;
    for (int& fd : shared.wake) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

void wakeMain(Shared& shared) {
    const char byte = 1;
    (void)!::write(shared.wake[1], &byte, 1);
}

bool stopRequested() { return stopSignal != 0; }

// False covers a timeout, a failed or interrupted poll and a plain wake alike, so the caller
// checks its own state after each return.
bool waitForWake(Shared& shared, bool watchInput, int timeoutMs) {
    pollfd fds[2] = {{shared.wake[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const int ready = ::poll(fds, watchInput ? 2 : 1, timeoutMs);
    if (ready <= 0) return false;
    char scratch[256];
    // One read takes up to 256 wakes together; any left over make the next poll return at once.
    if (fds[0].revents & POLLIN) (void)!::read(shared.wake[0], scratch, sizeof scratch);
    if (watchInput && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        const ssize_t n = ::read(STDIN_FILENO, scratch, sizeof scratch);  // what it says is discarded
        // A hangup alone is not the end, as bytes may remain: with 600 left, three calls read 256,
        // 256 and 88, and the fourth reads 0 and returns true.
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
    }
    return false;
}

bool inputIsWatched() {
    struct stat input {};
    return ::fstat(STDIN_FILENO, &input) == 0 && (S_ISFIFO(input.st_mode) || S_ISSOCK(input.st_mode));
}

bool stdoutIsTerminal() { return ::isatty(STDOUT_FILENO) != 0; }

bool stdoutIsPolled() {
    struct stat output {};
    return ::fstat(STDOUT_FILENO, &output) == 0 &&
           (S_ISFIFO(output.st_mode) || S_ISSOCK(output.st_mode) || S_ISCHR(output.st_mode));
}

bool writeStandardError(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Once poll says a pipe is writable, a write of at most PIPE_BUF bytes does
// not block (macOS: 512 bytes; Linux: 4096); a larger one can sleep until a
// reader that stopped reading reads again.
const size_t kLargestStdoutWrite = PIPE_BUF;

int waitStdoutRoom(int ms) {
    pollfd fd = {STDOUT_FILENO, POLLOUT, 0};
    const int ready = ::poll(&fd, 1, ms);
    // A closed reader also counts as ready; the write that follows then reports the error.
    return ready < 0 ? -1 : ready > 0 ? 1 : 0;
}

long writeStdout(const unsigned char* bytes, size_t size) { return static_cast<long>(::write(STDOUT_FILENO, bytes, size)); }

void stopWaitingOnStdout(std::thread&, const std::atomic<bool>&) {}

const char* const kPathSeparators = "/";

PathKind kindOfPath(const std::string& path) {
    struct stat info {};
    // lstat doesn't follow a link, so even a dangling one is reported as link.
    if (::lstat(path.c_str(), &info) != 0) return PathKind::none;
    if (S_ISREG(info.st_mode)) return PathKind::regular;
    if (S_ISLNK(info.st_mode)) return PathKind::link;
    if (S_ISDIR(info.st_mode)) return PathKind::directory;
    if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) return PathKind::device;
    if (S_ISFIFO(info.st_mode)) return PathKind::fifo;
    if (S_ISSOCK(info.st_mode)) return PathKind::socket;
    return PathKind::other;
}

int createNewFile(const std::string& path) { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644); }

bool writeFileAt(int fd, const unsigned char* bytes, size_t size, uint64_t at) {
    auto offset = static_cast<off_t>(at);
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, bytes, size, offset);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 sets no errno, so one is given here.
        if (n == 0) errno = EIO;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<size_t>(n);
        // After a short write the rest follows on: of 100 bytes at 44, if 60 are taken, 40 go to
        // 104.
        offset += n;
    }
    return true;
}

bool closeFile(int fd) { return ::close(fd) == 0; }

void removeFile(const std::string& path) { ::unlink(path.c_str()); }

// rename fails across file systems; it does not copy.
bool replaceFile(const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()) == 0; }

unsigned long processId() { return static_cast<unsigned long>(::getpid()); }
