#include "app/commands.h"
#include "audio/devices.h"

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
