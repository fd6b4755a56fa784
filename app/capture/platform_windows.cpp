// capture on Windows: an event wakes the main thread, a console control
// handler asks for the stop, a thread of its own reads standard input to its
// end, and files are opened by their UTF-16 names. Standard output is written
// with WriteFile, which a pipe lets block; at the end of a run a write that
// waits is cancelled.
#include "app/capture/platform.h"

#include <windows.h>
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "app/capture/capture.h"

namespace {

std::atomic<bool> stopAsked{false};
std::atomic<HANDLE> wakeEvent{nullptr};  // one run at a time
std::atomic<bool> inputEnded{false};
bool inputRead = false;          // the main thread's: the reader thread is started
std::atomic<bool> writeCancelled{false};

void wake() {
    if (HANDLE event = wakeEvent.load()) SetEvent(event);
}

BOOL WINAPI onConsoleEvent(DWORD type) {
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT && type != CTRL_LOGOFF_EVENT &&
        type != CTRL_SHUTDOWN_EVENT) {
        return FALSE;
    }
    stopAsked = true;
    wake();
    // The process ends as this returns from a close, a logoff or a shutdown:
    // the run's end gets a moment first (the process's own end ends it too).
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) Sleep(3000);
    return TRUE;
}

// Reads standard input until it ends, and says so.
DWORD WINAPI readInput(void*) {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    char scratch[256];
    DWORD n = 0;
    while (ReadFile(input, scratch, sizeof scratch, &n, nullptr)) {
    }
    inputEnded = true;
    wake();
    return 0;
}

std::wstring wide(const std::string& text) {
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(size), L'\0');
    if (size > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

int errnoOf(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            return EACCES;
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA:
            return EPIPE;
        default:
            return EIO;
    }
}

}  // namespace

// Process loopback leaves out, or takes in, one process with its whole tree.
std::optional<std::string> optionsRefused(const Options& options) {
    if (!options.excludePids.empty()) {
        return std::string("--exclude-pid: Windows cannot leave out one process alone, only a process with its tree: use --exclude-tree");
    }
    if (options.excludeTrees.size() > 1) return std::string("--exclude-tree: Windows can leave out one process tree, not several");
    if (options.includePids.size() > 1) return std::string("--include-pid: Windows can take in one process tree, not several");
    return std::nullopt;
}

void prepareStandardStreams() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

MainWake::MainWake(Shared& s) : shared(s) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    made = event != nullptr;
    if (!made) return;
    wakeEvent = event;
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

MainWake::~MainWake() {
    if (!made) return;
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    CloseHandle(wakeEvent.exchange(nullptr));
}

void wakeMain(Shared&) { wake(); }

bool stopRequested() { return stopAsked; }

bool waitForWake(Shared&, bool watchInput, int timeoutMs) {
    if (watchInput && !inputRead) {
        inputRead = true;
        // Never joined: it may wait in ReadFile until the process ends.
        if (HANDLE reader = CreateThread(nullptr, 0, readInput, nullptr, 0, nullptr)) CloseHandle(reader);
    }
    if (HANDLE event = wakeEvent.load()) WaitForSingleObject(event, static_cast<DWORD>(timeoutMs));
    return watchInput && inputEnded;
}

bool inputIsWatched() { return GetFileType(GetStdHandle(STD_INPUT_HANDLE)) == FILE_TYPE_PIPE; }

void nameThisThread(const char*) {}

bool stdoutIsTerminal() { return _isatty(_fileno(stdout)) != 0; }

bool stdoutIsPolled() { return false; }

bool writeStandardError(const std::string& text) {
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    size_t done = 0;
    while (done < text.size()) {
        DWORD n = 0;
        if (!WriteFile(error, text.data() + done, static_cast<DWORD>(text.size() - done), &n, nullptr) || n == 0) return false;
        done += n;
    }
    return true;
}

const size_t kLargestStdoutWrite = 65536;

int waitStdoutRoom(int) {
    // A write that was cancelled at the end of the run: nothing more.
    if (writeCancelled.exchange(false)) return 0;
    return 1;
}

long writeStdout(const unsigned char* bytes, size_t size) {
    DWORD n = 0;
    if (WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes, static_cast<DWORD>(size), &n, nullptr)) return static_cast<long>(n);
    const DWORD error = GetLastError();
    if (error == ERROR_OPERATION_ABORTED) {
        writeCancelled = true;
        errno = EAGAIN;
    } else {
        errno = errnoOf(error);
    }
    return -1;
}

void stopWaitingOnStdout(std::thread& writer, const std::atomic<bool>& writerDone) {
    HANDLE thread = pthread_gethandle(writer.native_handle());
    for (int tries = 0; tries < 100 && !writerDone; ++tries) {
        CancelSynchronousIo(thread);
        Sleep(10);
    }
}

const char* const kPathSeparators = "/\\";

PathKind kindOfPath(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(wide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        errno = errnoOf(GetLastError());
        return PathKind::none;
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return PathKind::link;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return PathKind::directory;
    if (attributes & FILE_ATTRIBUTE_DEVICE) return PathKind::device;
    return PathKind::regular;
}

int createNewFile(const std::string& path) {
    return _wopen(wide(path).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

bool writeFileAt(int fd, const unsigned char* bytes, size_t size, uint64_t offset) {
    if (_lseeki64(fd, static_cast<__int64>(offset), SEEK_SET) < 0) return false;
    while (size > 0) {
        const int n = _write(fd, bytes, static_cast<unsigned>(std::min<size_t>(size, 1u << 30)));
        if (n == 0) errno = EIO;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool closeFile(int fd) { return _close(fd) == 0; }

void removeFile(const std::string& path) { _wunlink(wide(path).c_str()); }

bool replaceFile(const std::string& from, const std::string& to) {
    if (MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    errno = errnoOf(GetLastError());
    return false;
}

unsigned long processId() { return GetCurrentProcessId(); }
