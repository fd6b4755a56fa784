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

}  // namespace simaudio::detail
