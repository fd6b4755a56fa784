// The simulated audio system's state: the world file's content, parsed once
// per run and indexed by id and UID, and its atomic rewrite after a change.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "simaudio/CoreAudio.h"

namespace simaudio::detail {

using Json = nlohmann::ordered_json;

struct DeviceFaults {
    std::optional<OSStatus> uid, name, outputSize, outputGet, subdevices, transport, setDefault;
    std::optional<UInt32> outputSizeBytes;
};

struct Device {
    AudioObjectID id = 0;
    std::optional<std::u16string> uid, name;  // nullopt: the read gives a null reference
    std::vector<UInt32> output;               // channels of each output stream buffer
    bool aggregate = false;
    UInt32 transport = 0;                     // its transport type, a four-character code
    std::vector<std::u16string> subdevices;   // an aggregate's sub-device UIDs, in order
    DeviceFaults faults;
    std::optional<int64_t> destroyedAtMs, createdAtMs;
    Json raw;  // the device's object as read, unknown keys included

    bool hasOutputChannels() const;
};

struct SystemFaults {
    std::optional<OSStatus> defaultOutputGet, defaultOutputSet, devicesSize, devicesGet, create, destroy;
    UInt32 devicesSizeExtraBytes = 0;
    UInt32 devicesShortBy = 0;
};

// How long each kind of call waits before it answers.
struct Delays {
    int64_t defaultOutputGet = 0, defaultOutputSet = 0, devicesSize = 0, devicesGet = 0, create = 0, destroy = 0,
            deviceGet = 0, exists = 0;
};

struct World {
    Json raw;  // the whole file as read, unknown keys included
    bool running = true;  // false: every HAL call answers 'stop'
    AudioObjectID defaultOutput = 0;
    uint64_t nextID = 0;
    int64_t destroyLatencyMs = 100;
    int64_t createLatencyMs = 0;
    std::optional<std::unordered_set<std::string>> files;
    SystemFaults faults;
    Delays delays;
    std::vector<Device> devices;
    std::unordered_map<AudioObjectID, size_t> byID;
    std::unordered_map<std::u16string, size_t> byUID;
    std::optional<int64_t> earliestDestroyedAtMs;  // of the devices being destroyed

    Device* find(AudioObjectID id);
    bool uidTaken(const std::u16string& uid) const;
    void reindex();
    // Drops devices whose destruction has completed by nowMs; cheap when
    // none has.
    void completeDestructions(int64_t nowMs);
    void markDestroyed(Device& device, int64_t nowMs);
};

// The deepest nesting of arrays and objects a world file may have.
inline constexpr size_t kMaxWorldDepth = 256;
// The largest world file that is read.
inline constexpr int64_t kMaxWorldBytes = int64_t{64} << 20;

// The top-level and device keys of a world that the contract does not name
// and the stand-in does not write (devices' as "devices[i].key"); keys that
// begin with an underscore are the caller's own notes.
std::vector<std::string> unknownKeys(const Json& raw);

// Parses a world file's text; on failure, says why in `error`.
std::optional<World> parseWorld(const std::string& text, std::string& error);
World demoWorld();
// The world as it is written back: the file's own keys kept, the
// simulated state put over them.
Json serialise(const World& world);

struct WorldStore {
    bool loaded = false;  // false: the world file could not be used
    std::string path;  // empty: the in-memory demo world
    int lockFd = -1;
    World world;

    // Loads the world named by LOOPWIRE_SIM_WORLD (or the demo world). A
    // file that cannot be used leaves the store unloaded, and says why in
    // the trace and in one line on standard error.
    void open();
    // Rewrites the world file atomically; false when it cannot.
    bool save();
    void close();
};

int64_t wallClockMs();
// Blocks for that many milliseconds (nothing when 0).
void waitMs(int64_t ms);

}  // namespace simaudio::detail
