// The trace: one JSON line for every call the stand-in answers, appended to
// the file that LOOPWIRE_SIM_TRACE names. A leaf: it knows nothing of the
// world or the run, which both write to it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace simaudio::detail {

// Opens the trace, if the environment names one, and starts its clock; a
// second call does nothing until endTrace.
void beginTrace();

// Whether this run writes a trace; callers build no line when it does not.
bool tracing();
// Microseconds since the trace began (monotonic).
int64_t elapsedMicros();
// A new trace line: "t" and "op", to which the caller adds its fields.
nlohmann::ordered_json traceLine(const char* op);
// Appends one line to the trace.
void trace(const nlohmann::ordered_json& line);
void traceError(const std::string& what);

// Writes the end line with the live object count and closes the trace.
void endTrace(long live);

// Names a file of the caller's setup that cannot be used, in one line on
// standard error: "loopwire (simulated audio system): PATH: REASON; WHAT".
void tellCaller(const std::string& path, const std::string& reason, const std::string& what);

// Writes the whole text to the descriptor, again after an interruption;
// false when it cannot (errno says why).
bool writeAll(int fd, const std::string& text);

}  // namespace simaudio::detail
