#include "app/commands.h"

std::string cmd;

Reply dispatch(const std::vector<std::string>& args) {
    cmd = args.size() >= 2 ? args[1] : std::string();
    // What the tool is, without asking the audio system anything; the one
    // word beginning with a dash that has no usage reply.
    if (cmd == "--version") {
        return successReply({{"version", jsonText(LOOPWIRE_VERSION)}, {"audio", jsonText(LOOPWIRE_AUDIO_NAME)}});
    }
    if (cmd == "check") return checkCommand();
    if (cmd == "create") return createCommand();
    if (cmd == "restore") return restoreCommand(args);
    if (cmd == "capture") return captureCommand(args);
    return errorReply("usage: loopwire check|create|restore");
}
