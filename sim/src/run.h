// One simulated run: from the first stand-in call to process exit (or to
// simaudio::reset in tests). It owns the world and its lock; the trace is
// its own leaf (trace.h).
#pragma once

#include "trace.h"
#include "world.h"

namespace simaudio::detail {

struct Run {
    WorldStore store;
};

// The current run, begun on first use: the trace opened, the world loaded
// and locked, and the end line arranged for process exit.
Run& run();

// Writes the end line and forgets the run.
void endRun();

// The world, made current (devices whose destruction has completed are
// gone), or nullptr when the audio system is not running.
World* liveWorld();

// Applies a change to the world and writes it back; when the file cannot be
// written, the change is undone and the call fails with 'what'.
template <class Change>
OSStatus commit(Change change) {
    WorldStore& store = run().store;
    World before = store.world;
    change(store.world);
    if (store.save()) return noErr;
    store.world = std::move(before);
    return kAudioHardwareUnspecifiedError;
}

}  // namespace simaudio::detail
