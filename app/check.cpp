/*
 * Reports whether BlackHole is present from two independent signs: a driver bundle on disk or a
 * device the audio system lists. Either one suffices, so installed can be true while both device
 * fields are empty strings.
 */
#include "app/commands.h"
#include "audio/devices.h"
#include "audio/files.h"

namespace {

const char* const kDriverBundles[] = {
    "/Library/Audio/Plug-Ins/HAL/BlackHole2ch.driver",
    "/Library/Audio/Plug-Ins/HAL/BlackHole16ch.driver",
};

}  // namespace

Reply checkCommand() {
    bool installed = false;
    for (const char* bundle : kDriverBundles) {
        if (fileExistsAtPath(bundle)) installed = true;  // every bundle is asked about
    }
    std::optional<DeviceRecord> device = findBlackHole();
    if (device) installed = true;
    return successReply({
        {"installed", jsonBool(installed)},
        {"deviceUID", jsonText(device ? device->uid : "")},
        {"deviceName", jsonText(device ? device->name : "")},
    });
}
