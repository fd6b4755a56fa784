// A semaphore that a real-time thread may signal, as the platform has one:
// a dispatch semaphore on macOS, where unnamed POSIX semaphores do not exist
// (wakeup_apple.cpp), a kernel semaphore on Windows (wakeup_windows.cpp),
// sem_post elsewhere (wakeup_posix.cpp). The build picks
// the file; no branch here.
#pragma once

#include <memory>

struct Wakeup {
    Wakeup();
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    struct Semaphore;
    std::unique_ptr<Semaphore> semaphore;
};

// Real-time safe: no allocation, no lock.
void signalWakeup(Wakeup& wakeup);
// Waits until signalled or `ms` have passed.
void waitWakeup(Wakeup& wakeup, int ms);
