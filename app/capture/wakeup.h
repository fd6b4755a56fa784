// A semaphore that a real-time thread may signal: a dispatch semaphore on
// macOS, where unnamed POSIX semaphores do not exist, sem_post elsewhere.
#pragma once

#if defined(__APPLE__)
#include <dispatch/dispatch.h>
#else
#include <errno.h>
#include <semaphore.h>
#include <time.h>
#endif

struct Wakeup {
#if defined(__APPLE__)
    dispatch_semaphore_t semaphore = dispatch_semaphore_create(0);
    ~Wakeup() { dispatch_release(semaphore); }
#else
    sem_t semaphore;
    Wakeup() { sem_init(&semaphore, 0, 0); }
    ~Wakeup() { sem_destroy(&semaphore); }
#endif
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;
};

inline void signalWakeup(Wakeup& wakeup) {
#if defined(__APPLE__)
    dispatch_semaphore_signal(wakeup.semaphore);
#else
    sem_post(&wakeup.semaphore);
#endif
}

// Waits until signalled or `ms` have passed.
inline void waitWakeup(Wakeup& wakeup, int ms) {
#if defined(__APPLE__)
    dispatch_semaphore_wait(wakeup.semaphore, dispatch_time(DISPATCH_TIME_NOW, int64_t{ms} * 1000000));
#else
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += static_cast<long>(ms % 1000) * 1000000;
    until.tv_sec += ms / 1000 + until.tv_nsec / 1000000000;
    until.tv_nsec %= 1000000000;
    while (sem_timedwait(&wakeup.semaphore, &until) != 0 && errno == EINTR) {
    }
#endif
}
