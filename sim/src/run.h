// One simulated run: from the first stand-in call to process exit (or to
// simaudio::reset in tests). It owns the world, its lock and the trace.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "world.h"

namespace simaudio::detail {

struct Run {
    int64_t startMicros = 0;
    int traceFd = -1;
    WorldStore store;
};

// The current run, begun on first use: the trace opened, the world loaded
// and locked, and the end line arranged for process exit.
Run& run();

// Microseconds since the run began (monotonic).
int64_t elapsedMicros();

// Whether this run writes a trace; callers build no line when it does not.
bool tracing();
// A new trace line: "t" and "op", to which the caller adds its fields.
nlohmann::ordered_json traceLine(const char* op);
// Appends one line to the trace.
void trace(const nlohmann::ordered_json& line);
void traceError(const std::string& what);

// Writes the end line and forgets the run.
void endRun();

}  // namespace simaudio::detail
