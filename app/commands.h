// The front end and the command bodies. Each body returns its one
// reply; main writes it and picks the exit status.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <cstdint>

#include "app/reply.h"

// The command word of this run.
extern std::string cmd;

// Takes the command word from args (element 1, or empty) and runs the
// matching body; anything else gets the general usage reply.
Reply dispatch(const std::vector<std::string>& args);

Reply checkCommand();
Reply createCommand();
Reply restoreCommand(const std::vector<std::string>& args);
// Streams the system's sound (app/capture/): an error reply before it
// starts; afterwards it writes its own output, and its reply only says how it
// ended.
Reply captureCommand(const std::vector<std::string>& args);

// The restore operands' number rule (an AudioObjectID is 32 bits): the whole
// text ASCII digits, at least one, with a value from 0 to 4294967295.
std::optional<uint32_t> parseDeviceID(const std::string& text);
