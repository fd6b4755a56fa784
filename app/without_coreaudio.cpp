// check, create and restore in a build without Core Audio (the PulseAudio
// build): there is no BlackHole and no aggregate device to make, so each says
// what it needs. capture works there, on the audio server.
#include "app/commands.h"

Reply checkCommand() { return errorReply("check needs macOS"); }

Reply createCommand() { return errorReply("create needs macOS"); }

Reply restoreCommand(const std::vector<std::string>&) { return errorReply("restore needs macOS"); }
