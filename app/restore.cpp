#include "app/commands.h"
#include "audio/devices.h"

std::optional<AudioObjectID> parseDeviceID(const std::string& text) {
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > 0xFFFFFFFFu) return std::nullopt;  // checked every digit, so it never overflows
    }
    return static_cast<AudioObjectID>(value);
}

Reply restoreCommand(const std::vector<std::string>& args) {
    std::optional<AudioObjectID> originalOutput = args.size() >= 3 ? parseDeviceID(args[2]) : std::nullopt;
    if (!originalOutput) return errorReply("usage: loopwire restore <originalOutputID> [aggregateID]");

    setDefaultOutput(*originalOutput);  // a refusal is not reported

    // A given id is destroyed only when it still names an aggregate of ours:
    // ids do not survive a restart of the audio service, and a stale one may
    // name an aggregate the user made. Anything else counts as not given.
    std::optional<AudioObjectID> aggregate = args.size() >= 4 ? parseDeviceID(args[3]) : std::nullopt;
    if (aggregate) {
        std::optional<std::string> uid = getUID(*aggregate);
        if (!uid || !hasAggregatePrefix(*uid)) aggregate.reset();
    }
    if (!aggregate) aggregate = findExistingOvraDevice();
    if (aggregate) AudioHardwareDestroyAggregateDevice(*aggregate);
    return successReply({{"success", jsonBool(true)}});
}
