/*
 * Keeps the process's one run: run() creates it on first use, and endRun takes it down, stopping
 * the IO threads before it closes the store they read. A later call begins a new run, so the exit
 * handler is registered just once.
 */
#include "run.h"

#include <cstdlib>

#include "objects.h"
#include "simaudio/control.h"
#include "taps.h"

namespace simaudio::detail {

namespace {

Run* current = nullptr;
bool exitHandlerInstalled = false;

void atExit() { endRun(); }

}  // namespace

Run& run() {
    if (current != nullptr) return *current;
    current = new Run;
    beginTrace();
    if (!exitHandlerInstalled) {
        std::atexit(atExit);
        exitHandlerInstalled = true;
    }
    current->store.open();
    return *current;
}

World* liveWorld() {
    WorldStore& store = run().store;
    if (!store.loaded || !store.world.running) return nullptr;
    store.world.completeDestructions(wallClockMs());
    return &store.world;
}

void endRun() {
    if (current == nullptr) return;
    stopAllIO();
    endTrace(liveCount());
    current->store.close();
    delete current;
    current = nullptr;
}

}  // namespace simaudio::detail

namespace simaudio {

void reset() {
    // Ended first, so that endTrace counts objects which are still live.
    detail::endRun();
    detail::freeAllObjects();
}

long liveObjects() { return detail::liveCount(); }

}  // namespace simaudio
