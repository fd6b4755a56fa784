// Hooks of the simulated audio system for in-process tests and fuzzing.
// The tool itself never calls these.
#pragma once

namespace simaudio {

// Ends the current simulated run: writes the trace's end line, drops the
// world and its lock, and frees every object left over, so that the next
// stand-in call starts a fresh run from the environment.
void reset();

// CoreFoundation objects currently alive (constants aside).
long liveObjects();

}  // namespace simaudio
