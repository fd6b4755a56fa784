#include "app/commands.h"

std::string cmd;

std::optional<uint32_t> parseDeviceID(const std::string& text) {
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > 0xFFFFFFFFu) return std::nullopt;  // checked every digit, so it never overflows
    }
    return static_cast<uint32_t>(value);
}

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
