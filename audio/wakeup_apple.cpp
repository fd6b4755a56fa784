// The wakeup on macOS: a dispatch semaphore.
#include "audio/wakeup.h"

#include <dispatch/dispatch.h>

#include <cstdint>

// Wraps a counting semaphore that starts at zero, so a signal sent before the wait is kept and
// ends the next wait at once.
struct Wakeup::Semaphore {
    dispatch_semaphore_t semaphore = dispatch_semaphore_create(0);
    ~Semaphore() { dispatch_release(semaphore); }
};

Wakeup::Wakeup() : semaphore(std::make_unique<Semaphore>()) {}
Wakeup::~Wakeup() = default;

void signalWakeup(Wakeup& wakeup) { dispatch_semaphore_signal(wakeup.semaphore->semaphore); }

void waitWakeup(Wakeup& wakeup, int ms) {
    // Widened before multiplying: 3000 ms is 3000000000 ns, too much for an int.
    dispatch_semaphore_wait(wakeup.semaphore->semaphore, dispatch_time(DISPATCH_TIME_NOW, int64_t{ms} * 1000000));
}
