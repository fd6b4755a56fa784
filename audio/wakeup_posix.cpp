// The wakeup on Linux: an unnamed POSIX semaphore.
#include "audio/wakeup.h"

#include <errno.h>
#include <semaphore.h>
#include <time.h>

// Wraps a process-private semaphore that starts at zero; waits run against an absolute wall-clock
// deadline.
struct Wakeup::Semaphore {
    sem_t semaphore;
    Semaphore() { sem_init(&semaphore, 0, 0); }
    ~Semaphore() { sem_destroy(&semaphore); }
};

Wakeup::Wakeup() : semaphore(std::make_unique<Semaphore>()) {}
Wakeup::~Wakeup() = default;

void signalWakeup(Wakeup& wakeup) { sem_post(&wakeup.semaphore->semaphore); }

void waitWakeup(Wakeup& wakeup, int ms) {
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += static_cast<long>(ms % 1000) * 1000000;
    // Carries whole seconds: 1500 ms from 0.7 s makes 1200000000 ns, so 1 + 1 seconds and
    // 200000000 ns.
    until.tv_sec += ms / 1000 + until.tv_nsec / 1000000000;
    until.tv_nsec %= 1000000000;
    // A retry after an interrupting signal keeps the same deadline, so the wait does not grow.
    while (sem_timedwait(&wakeup.semaphore->semaphore, &until) != 0 && errno == EINTR) {
    }
}
