/*
 * Walks the platform's device list in order and returns the first match, either a device whose
 * name contains the BlackHole marker or one whose UID starts with the aggregate prefix. Nothing is
 * cached, so each search queries afresh.
 */
#include "audio/devices.h"

bool hasAggregatePrefix(std::string_view uid) { return uid.substr(0, kAggregateUID.size()) == kAggregateUID; }

bool hasBlackHoleMarker(std::string_view name) { return name.find(kBlackHoleMarker) != std::string_view::npos; }

std::optional<DeviceRecord> findBlackHole() {
    for (AudioObjectID id : getAllDeviceIDs()) {
        std::optional<std::string> name = getName(id);
        if (!name || !hasBlackHoleMarker(*name)) continue;
        std::optional<std::string> uid = getUID(id);
        // A device with a name but no readable UID is passed over, since the record holds both.
        if (!uid) continue;
        // A Multi-Output Device named after BlackHole is no BlackHole.
        if (isAggregateDevice(id)) continue;
        return DeviceRecord{id, std::move(*uid), std::move(*name)};
    }
    return std::nullopt;
}

std::optional<AudioObjectID> findExistingOvraDevice() {
    for (AudioObjectID id : getAllDeviceIDs()) {
        std::optional<std::string> uid = getUID(id);
        if (uid && hasAggregatePrefix(*uid)) return id;
    }
    return std::nullopt;
}
