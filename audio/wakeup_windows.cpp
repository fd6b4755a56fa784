// The wakeup on Windows: a semaphore of the kernel's.
#include "audio/wakeup.h"

#include <windows.h>

#include <climits>

// Wraps a kernel semaphore that counts up from zero, so signals sent ahead of a wait are kept for
// it.
struct Wakeup::Semaphore {
    HANDLE semaphore = CreateSemaphoreW(nullptr, 0, LONG_MAX, nullptr);
    ~Semaphore() {
        // CreateSemaphoreW reports failure as null, not INVALID_HANDLE_VALUE.
        if (semaphore != nullptr) CloseHandle(semaphore);
    }
};

Wakeup::Wakeup() : semaphore(std::make_unique<Semaphore>()) {}
Wakeup::~Wakeup() = default;

void signalWakeup(Wakeup& wakeup) { ReleaseSemaphore(wakeup.semaphore->semaphore, 1, nullptr); }

void waitWakeup(Wakeup& wakeup, int ms) { WaitForSingleObject(wakeup.semaphore->semaphore, static_cast<DWORD>(ms)); }
