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
    std::vector<UInt32> input;                // channels of each input stream buffer
    std::optional<std::pair<double, double>> inputTone;  // what its microphone hears: tone, dbfs
    double clockPpm = 0;                      // how fast its clock runs against the audio clock
    // Its delays, in frames at its rate: 'ltnc' and 'saft' in each scope, and
    // its input streams' 'ltnc'.
    UInt32 inputLatency = 0, inputSafetyOffset = 0, inputStreamLatency = 0, outputLatency = 0, outputSafetyOffset = 0;
    bool aggregate = false;
    UInt32 transport = 0;                     // its transport type, a four-character code
    std::vector<std::u16string> subdevices;   // an aggregate's sub-device UIDs, in order
    DeviceFaults faults;
    double rate = 48000;                      // nominal sample rate
    UInt32 ioBufferFrames = 512;              // frames an IO proc gets a call
    std::vector<std::u16string> tapUIDs;      // the taps an aggregate holds
    bool isPrivate = false;                   // an aggregate only its owner sees
    int64_t owner = 0;                        // the pid that made an aggregate, or 0
    std::optional<int64_t> destroyedAtMs, createdAtMs;
    Json raw;  // the device's object as read, unknown keys included

    bool hasOutputChannels() const;
    bool hasInputChannels() const;
    // The three input delays summed, in frames.
    double inputDelayFrames() const;
};

// What one of the machine's processes plays: a sine, the same in every
// channel, its peak `dbfs`.
struct Playing {
    int64_t pid = 0, parent = 0;
    double tone = 440, dbfs = -12;
};

// A process tap: a global tap of every process but `processes`, or, as a
// mixdown, of `processes` alone.
struct Tap {
    AudioObjectID id = 0;
    std::u16string uid;
    bool isPrivate = true, mono = false, mixdown = false;
    std::vector<AudioObjectID> processes;
    int64_t owner = 0;
};

// Audio process objects are named by their pid: this plus the pid.
inline constexpr AudioObjectID kProcessObjectBase = 0x70000000;

struct SystemFaults {
    std::optional<OSStatus> defaultOutputGet, defaultOutputSet, devicesSize, devicesGet, create, destroy, tapCreate,
        tapDestroy, ioStart;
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
    AudioObjectID defaultInput = 0;        // none when 0
    std::vector<double> clicksAtMs;        // audio times of full-scale clicks after the first IO start
    uint64_t nextID = 0;
    int64_t destroyLatencyMs = 100;
    int64_t createLatencyMs = 0;
    std::optional<std::unordered_set<std::string>> files;
    SystemFaults faults;
    Delays delays;
    std::vector<Device> devices;
    bool tapsAvailable = true, captureAllowed = true;
    bool tapFollowsOutput = true;  // false: a global tap hears nothing once the default output changes
    std::vector<Playing> playing;
    std::vector<Tap> taps;
    std::unordered_map<AudioObjectID, size_t> byID;
    std::unordered_map<std::u16string, size_t> byUID;
    std::optional<int64_t> earliestDestroyedAtMs;  // of the devices being destroyed

    Device* find(AudioObjectID id);
    // Whether a device is ready: a new aggregate of taps alone is not, for
    // createLatencyMs after it was made.
    bool ready(const Device& device, int64_t nowMs) const;
    // When it is (wall-clock milliseconds); nullopt for a device that never waits.
    std::optional<int64_t> readyAtMs(const Device& device) const;
    Tap* findTap(AudioObjectID id);
    // Drops the private taps and aggregates whose owner no longer runs, as
    // the platform does when a process ends; true when any went.
    bool pruneDeadOwners();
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

// A `playing` list (of a world or an event); nullopt when it is none.
std::optional<std::vector<Playing>> playingFromJson(const Json& list);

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
    // A streaming run holds the world's lock only during its own calls:
    // streaming() lets go of it, and from then on each call takes it
    // (reloading the file, which other runs may have changed) and gives it
    // back.
    bool streamingMode = false;
    void streaming();
    void enterCall();
    void leaveCall();
    void close();
};

// Whether a process of this pid is running.
bool processRuns(int64_t pid);

int64_t wallClockMs();
// Blocks for that many milliseconds (nothing when 0).
void waitMs(int64_t ms);

}  // namespace simaudio::detail
