// What capture needs of the operating system beyond the audio: how the main
// thread is woken and told to stop, how it watches standard input, and how
// standard output, standard error and the WAV file are written. The build
// picks one file: platform_posix.cpp (a pipe, signals, poll; Linux and
// macOS) or platform_windows.cpp (an event, a console control handler, a
// thread that reads standard input). No branch on the platform elsewhere.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

struct Options;
struct Shared;

// What capture's options ask for that this system cannot do, for the usage
// error's detail; nothing when it can do it all.
std::optional<std::string> optionsRefused(const Options& options);

// Before any command: standard output and standard error carry bytes as they
// are, and a reader that went away fails a write instead of ending the
// process.
void prepareStandardStreams();

// The main thread's wake, with the stop requests (signals, or console
// control events) written into it; kept for one run, and let go of once no
// handler can use it.
struct MainWake {
    explicit MainWake(Shared& shared);
    ~MainWake();
    MainWake(const MainWake&) = delete;
    MainWake& operator=(const MainWake&) = delete;
    Shared& shared;
    bool made = false;
};

// Whether a stop was asked for (SIGTERM, SIGINT, SIGHUP; Ctrl-C, Ctrl-Break,
// the console closing).
bool stopRequested();
// Waits for a wake or `timeoutMs`; whether standard input has ended.
bool waitForWake(Shared& shared, bool watchInput, int timeoutMs);
// Standard input is watched only when it was a pipe or a socket at start.
bool inputIsWatched();

// Names the calling thread, for a debugger and for /proc, on Linux; macOS
// names only the calling thread by another signature, and Windows by a call
// mingw-w64 may lack: a name there is not worth a branch.
void nameThisThread(const char* name);

bool stdoutIsTerminal();
// Standard output is a pipe, a socket or a character device: poll says when
// a write to it would wait. To a file a write may wait on the disk whatever
// poll says. Never on Windows, where nothing asks.
bool stdoutIsPolled();
// The whole text on standard error; false when it could not all be written.
bool writeStandardError(const std::string& text);

// Standard output for the writer, which never blocks in a write for long:
// waits at most `ms` for room (1: room, 0: none yet, -1: failed, errno says
// why), then writes at most kLargestStdoutWrite bytes (the bytes written, or
// -1 with errno: EAGAIN when there was no room after all, EPIPE when the
// reader went away). Where a write can block (Windows, which cannot ask a
// pipe for room), stopWaitingOnStdout ends the writer's write that waits at
// the end of a run; elsewhere it does nothing.
extern const size_t kLargestStdoutWrite;
int waitStdoutRoom(int ms);
long writeStdout(const unsigned char* bytes, size_t size);
void stopWaitingOnStdout(std::thread& writer, const std::atomic<bool>& writerDone);

// Files, by UTF-8 path, with errno set on failure. A path's folders end at
// any of kPathSeparators: "/", and on Windows "\\" too.
extern const char* const kPathSeparators;
enum class PathKind { none, regular, link, directory, device, fifo, socket, other };
// What is at `path`; none with errno ENOENT when nothing is, none with
// another errno when it cannot be looked at.
PathKind kindOfPath(const std::string& path);
// A new file, which must not be there yet: its descriptor, or -1.
int createNewFile(const std::string& path);
bool writeFileAt(int fd, const unsigned char* bytes, size_t size, uint64_t offset);
bool closeFile(int fd);
void removeFile(const std::string& path);
// Puts `from` in place of `to`, replacing what is there.
bool replaceFile(const std::string& from, const std::string& to);
unsigned long processId();
