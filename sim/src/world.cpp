/*
 * Turns a world's JSON text into typed records of devices, taps, playing processes, faults and
 * delays, and keeps that world in step with a file that several runs may share. Text passes a
 * nesting check, then the JSON parser, then field-by-field validation, where the first bad value
 * ends the parse with a message naming it. The untouched JSON stays beside the typed fields, and
 * saving starts from it, so keys that the types do not model survive a round trip. WorldStore
 * takes a lock, reads, drops expired and orphaned objects, and writes back by renaming. In
 * streaming mode the lock is held just between enterCall and leaveCall, and the world is read
 * again at each entry.
 */
#include "world.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>

#include "trace.h"
#include "text.h"

namespace simaudio::detail {

namespace {

// Thrown by fail from any depth of the parsers, so they need no error return of their own.
// parseWorld turns it into its error text and playingFromJson into nullopt; nothing else here
// catches it, so a new entry point to the parsers must.
struct Malformed {
    std::string what;
};

[[noreturn]] void fail(const std::string& what) { throw Malformed{what}; }

// Both bounds are inclusive. The JSON library keeps parsed non-negative integers as unsigned and
// negative ones as signed, so the two kinds are checked apart: reading -1 as uint64_t directly
// would give a huge number instead of an error. A value such as 2.0 is a float and is refused as
// no integer.
uint64_t unsignedValue(const Json& value, const std::string& name, uint64_t lowest, uint64_t highest) {
    if (!value.is_number_integer()) fail(name + " is not an integer");
    if (value.is_number_unsigned()) {
        uint64_t number = value.get<uint64_t>();
        if (number < lowest || number > highest) fail(name + " is out of range");
        return number;
    }
    int64_t number = value.get<int64_t>();
    if (number < 0 || static_cast<uint64_t>(number) < lowest || static_cast<uint64_t>(number) > highest) {
        fail(name + " is out of range");
    }
    return static_cast<uint64_t>(number);
}

// A status: a signed 32-bit integer, or a four-character code such as "stop".
OSStatus statusValue(const Json& value, const std::string& name) {
    // The first character lands in the highest byte: "stop" is 0x73, 0x74, 0x6F, 0x70 and packs to
    // 0x73746F70. The length is counted in bytes, so a character outside ASCII counts as more than
    // one.
    if (value.is_string()) {
        std::string code = value.get<std::string>();
        if (code.size() != 4) fail(name + " is not a four-character code");
        UInt32 packed = 0;
        for (unsigned char c : code) packed = (packed << 8) | c;
        return static_cast<OSStatus>(packed);
    }
    if (!value.is_number_integer()) fail(name + " is not a status");
    if (value.is_number_unsigned()) {
        uint64_t number = value.get<uint64_t>();
        // The upper half of the unsigned range is accepted and wraps to a negative status, so
        // 4294967295 and -1 name the same one.
        if (number > std::numeric_limits<UInt32>::max()) fail(name + " is out of range");
        return static_cast<OSStatus>(static_cast<UInt32>(number));
    }
    int64_t number = value.get<int64_t>();
    // Parsed text gets here only with a minus sign, so the lower bound is the one that matters.
    if (number < std::numeric_limits<int32_t>::min()) fail(name + " is out of range");
    return static_cast<OSStatus>(number);
}

// Reads faults[key] into `into` when the world sets it.
void faultStatus(const Json& faults, const char* key, const std::string& where, std::optional<OSStatus>& into) {
    // An absent key leaves the optional empty, meaning no fault. A key set to null is not the same
    // as absent: statusValue refuses it.
    if (faults.contains(key)) into = statusValue(faults[key], where + key);
}

// An absent key and an explicit null both give nullopt, so a device can be described without a uid
// or a name; a value of any other wrong type ends the parse.
std::optional<std::u16string> stringField(const Json& device, const char* key, const std::string& where) {
    auto found = device.find(key);
    if (found == device.end() || found->is_null()) return std::nullopt;
    auto text = textFromJson(*found);
    if (!text) fail(where + "." + key + " is neither a string, null nor {\"utf16\": [...]}");
    return text;
}

// The key must be present: the iterator is used without a comparison to end(), so callers test
// contains() first. A fraction is cut off, 12.7 becoming 12, and null is refused.
int64_t timeField(const Json& object, const char* key, const std::string& where) {
    auto found = object.find(key);
    if (!found->is_number()) fail(where + "." + key + " is not a number");
    return found->get<int64_t>();
}

// The keys of the faults objects, each with the status it sets.
const std::pair<const char*, std::optional<OSStatus> DeviceFaults::*> kDeviceFaultKeys[] = {
    {"uid", &DeviceFaults::uid},
    {"name", &DeviceFaults::name},
    {"outputSize", &DeviceFaults::outputSize},
    {"outputGet", &DeviceFaults::outputGet},
    {"subdevices", &DeviceFaults::subdevices},
    {"transport", &DeviceFaults::transport},
    {"setDefault", &DeviceFaults::setDefault},
};
// Pairing a key with a pointer to member lets one loop in parse fill all these fields. A new
// status fault needs its field and a row here, but no new parsing code.
const std::pair<const char*, std::optional<OSStatus> SystemFaults::*> kSystemFaultKeys[] = {
    {"defaultOutputGet", &SystemFaults::defaultOutputGet}, {"defaultOutputSet", &SystemFaults::defaultOutputSet},
    {"devicesSize", &SystemFaults::devicesSize},           {"devicesGet", &SystemFaults::devicesGet},
    {"create", &SystemFaults::create},                     {"destroy", &SystemFaults::destroy},
    {"tapCreate", &SystemFaults::tapCreate},               {"tapDestroy", &SystemFaults::tapDestroy},
    {"ioStart", &SystemFaults::ioStart},
};

// The delaysMs keys and the kind of call each one delays.
const std::pair<const char*, int64_t Delays::*> kDelayKeys[] = {
    {"defaultOutputGet", &Delays::defaultOutputGet}, {"defaultOutputSet", &Delays::defaultOutputSet},
    {"devicesSize", &Delays::devicesSize},           {"devicesGet", &Delays::devicesGet},
    {"create", &Delays::create},                     {"destroy", &Delays::destroy},
    {"deviceGet", &Delays::deviceGet},               {"exists", &Delays::exists},
};

// A device's delays, in frames.
const std::pair<const char*, UInt32 Device::*> kDelayFrameKeys[] = {
    {"inputLatency", &Device::inputLatency},
    {"inputSafetyOffset", &Device::inputSafetyOffset},
    {"inputStreamLatency", &Device::inputStreamLatency},
    {"outputLatency", &Device::outputLatency},
    {"outputSafetyOffset", &Device::outputSafetyOffset},
};

// The index serves the error messages alone. The aggregate flag has to be settled before the
// transport, whose default depends on it, and before the taps, owner and private values, which are
// read just for aggregates.
Device parseDevice(const Json& raw, size_t index) {
    std::string where = "devices[" + std::to_string(index) + "]";
    if (!raw.is_object()) fail(where + " is not an object");
    if (!raw.contains("id")) fail(where + " has no id");
    Device device;
    // serialise writes this copy and not the typed fields, so a later change to a device reaches
    // the file only if it is made here too, as markDestroyed does.
    device.raw = raw;
    // Ids start at 2 because Core Audio reserves 0 for the unknown object and 1 for the system
    // object.
    device.id = static_cast<AudioObjectID>(unsignedValue(raw["id"], where + ".id", 2, 0xFFFFFFFFu));
    device.uid = stringField(raw, "uid", where);
    device.name = stringField(raw, "name", where);
    if (raw.contains("output") && !raw["output"].is_null()) {
        if (!raw["output"].is_array()) fail(where + ".output is not an array");
        for (const auto& channels : raw["output"]) {
            // One entry per stream or buffer, holding its channel count. Zero is allowed, so a
            // device can list output and still have no output channels.
            device.output.push_back(
                static_cast<UInt32>(unsignedValue(channels, where + ".output[]", 0, 0xFFFFFFFFu)));
        }
    }
    if (raw.contains("input") && !raw["input"].is_null()) {
        if (!raw["input"].is_array()) fail(where + ".input is not an array");
        for (const auto& channels : raw["input"]) {
            device.input.push_back(static_cast<UInt32>(unsignedValue(channels, where + ".input[]", 0, 64)));
        }
    }
    if (raw.contains("inputTone") && !raw["inputTone"].is_null()) {
        const Json& tone = raw["inputTone"];
        // The object test must come first, since value() throws on other types. The null default
        // makes a missing member fail the same number test as a wrong one.
        if (!tone.is_object() || !tone.value("tone", Json()).is_number() || !tone.value("dbfs", Json()).is_number()) {
            fail(where + ".inputTone is not {\"tone\": HZ, \"dbfs\": DB}");
        }
        device.inputTone = std::make_pair(tone["tone"].get<double>(), tone["dbfs"].get<double>());
    }
    if (raw.contains("clockPpm")) {
        // The limit is exclusive and applies both ways: 100000 parts per million would be a clock
        // 10 % off, and is refused.
        if (!raw["clockPpm"].is_number() || std::fabs(raw["clockPpm"].get<double>()) >= 1e5) {
            fail(where + ".clockPpm is not a number of parts per million");
        }
        device.clockPpm = raw["clockPpm"].get<double>();
    }
    for (const auto& [key, field] : kDelayFrameKeys) {
        if (raw.contains(key)) device.*field = static_cast<UInt32>(unsignedValue(raw[key], where + "." + key, 0, 0xFFFFFFFFu));
    }
    // Any value but null makes the device an aggregate, even false or an empty object. Its lists
    // are read only when the value is an object.
    device.aggregate = raw.contains("aggregate") && !raw["aggregate"].is_null();
    if (device.aggregate && raw["aggregate"].is_object() && raw["aggregate"].contains("subdevices")) {
        const Json& list = raw["aggregate"]["subdevices"];
        const std::string at = where + ".aggregate.subdevices";
        if (!list.is_array()) fail(at + " is not an array");
        for (const auto& uid : list) {
            auto text = textFromJson(uid);
            if (!text) fail(at + "[] is neither a string nor {\"utf16\": [...]}");
            device.subdevices.push_back(std::move(*text));
        }
    }
    // Left out: an aggregate's, or a built-in device's.
    device.transport = device.aggregate ? kAudioDeviceTransportTypeAggregate : kAudioDeviceTransportTypeBuiltIn;
    if (raw.contains("transport")) {
        const Json& transport = raw["transport"];
        // Four bytes are packed with the first one highest, as for a status: "bltn" becomes
        // 0x626C746E. A null is refused here, so the default applies only when the key is absent.
        if (!transport.is_string() || transport.get<std::string>().size() != 4) {
            fail(where + ".transport is not a string of four characters");
        }
        device.transport = 0;
        for (unsigned char c : transport.get<std::string>()) device.transport = (device.transport << 8) | c;
    }
    if (raw.contains("faults")) {
        const Json& faults = raw["faults"];
        if (!faults.is_object()) fail(where + ".faults is not an object");
        const std::string at = where + ".faults.";
        for (const auto& [key, field] : kDeviceFaultKeys) faultStatus(faults, key, at, device.faults.*field);
        // This is a byte count and not a status, so it cannot be a row of the fault table.
        if (faults.contains("outputSizeBytes")) {
            device.faults.outputSizeBytes =
                static_cast<UInt32>(unsignedValue(faults["outputSizeBytes"], at + "outputSizeBytes", 0, 0xFFFFFFFFu));
        }
    }
    if (raw.contains("rate")) {
        if (!raw["rate"].is_number() || raw["rate"].get<double>() <= 0) fail(where + ".rate is not a positive number");
        device.rate = raw["rate"].get<double>();
    }
    if (raw.contains("ioBufferFrames")) {
        device.ioBufferFrames = static_cast<UInt32>(unsignedValue(raw["ioBufferFrames"], where + ".ioBufferFrames", 1, 65536));
    }
    if (device.aggregate && raw["aggregate"].is_object()) {
        const Json& record = raw["aggregate"];
        // A taps member that is not an array is passed over, while an entry that is not text ends
        // the parse.
        if (record.contains("taps") && record["taps"].is_array()) {
            for (const auto& uid : record["taps"]) {
                auto text = textFromJson(uid);
                if (!text) fail(where + ".aggregate.taps[] is not a string");
                device.tapUIDs.push_back(std::move(*text));
            }
        }
        if (record.contains("owner") && record["owner"].is_number_integer()) device.owner = record["owner"].get<int64_t>();
        // A non-zero number marks the device private, and a JSON true leaves it public. A tap's
        // own "private" is the other way round: there it must be a boolean.
        const Json isPrivate = record.value("private", Json(0));
        device.isPrivate = isPrivate.is_number() && isPrivate.get<double>() != 0;
    }
    if (raw.contains("destroyedAtMs")) device.destroyedAtMs = timeField(raw, "destroyedAtMs", where);
    if (raw.contains("createdAtMs")) device.createdAtMs = timeField(raw, "createdAtMs", where);
    return device;
}

// Deeper nesting than this is refused before the parser sees it: the
// parser and the value it builds recurse once per level.
bool nestedTooDeep(const std::string& text) {
    // Brackets inside strings do not count, so {"a": "[["} reaches depth 1. A depth equal to the
    // limit still passes. Nothing is validated here: mismatched brackets are left to the parser,
    // and a stray closing one at depth 0 is ignored because the unsigned counter would wrap.
    size_t depth = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxWorldDepth) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

// The keys a world names, and those the stand-in writes itself.
const char* const kWorldKeys[] = {"running", "defaultOutput", "nextID", "destroyLatencyMs", "createLatencyMs",
                                  "devices", "files", "faults", "delaysMs", "tapsAvailable", "captureAllowed",
                                  "tapFollowsOutput", "playing", "events", "taps", "defaultInput", "clicksAtMs"};
// These lists drive the warning about unknown keys and do not affect parsing. A key newly read by
// parseDevice must be added here as well, or WorldStore::open tells the caller it is ignored.
const char* const kDeviceKeys[] = {"id", "uid", "name", "output", "aggregate", "transport", "faults", "rate",
                                   "ioBufferFrames", "createdAtMs", "destroyedAtMs", "input", "inputTone", "clockPpm",
                                   "inputLatency", "inputSafetyOffset", "inputStreamLatency", "outputLatency",
                                   "outputSafetyOffset"};

template <size_t N>
bool known(const std::string& key, const char* const (&keys)[N]) {
    if (!key.empty() && key.front() == '_') return true;  // the caller's own note
    return std::find_if(std::begin(keys), std::end(keys), [&](const char* k) { return key == k; }) != std::end(keys);
}

}  // namespace

// Looks at the top level of the world and of each device, so a mistyped key inside faults or
// delaysMs is not reported. A device's key comes back with its place, such as devices[0].nmae.
std::vector<std::string> unknownKeys(const Json& raw) {
    std::vector<std::string> unknown;
    if (!raw.is_object()) return unknown;
    for (const auto& item : raw.items()) {
        if (!known(item.key(), kWorldKeys)) unknown.push_back(item.key());
    }
    if (raw.contains("devices") && raw["devices"].is_array()) {
        for (size_t i = 0; i < raw["devices"].size(); ++i) {
            const Json& device = raw["devices"][i];
            if (!device.is_object()) continue;
            for (const auto& item : device.items()) {
                if (!known(item.key(), kDeviceKeys)) unknown.push_back("devices[" + std::to_string(i) + "]." + item.key());
            }
        }
    }
    return unknown;
}

namespace {

// One bad entry refuses the whole list. A missing parent becomes 0, which an explicit value may
// also be, while a pid must be at least 1.
std::vector<Playing> parsePlaying(const Json& list, const std::string& where) {
    if (!list.is_array()) fail(where + " is not an array");
    std::vector<Playing> playing;
    for (const Json& entry : list) {
        if (!entry.is_object() || !entry.contains("pid")) fail(where + "[] has no pid");
        Playing p;
        p.pid = static_cast<int64_t>(unsignedValue(entry["pid"], where + "[].pid", 1, 0x0FFFFFFF));
        p.parent = entry.contains("parent") ? static_cast<int64_t>(unsignedValue(entry["parent"], where + "[].parent", 0, 0x0FFFFFFF)) : 0;
        // These checks keep the error a Malformed: value() below would throw the library's own
        // type error for a string, and playingFromJson does not catch that.
        if (entry.contains("tone") && !entry["tone"].is_number()) fail(where + "[].tone is not a number");
        if (entry.contains("dbfs") && !entry["dbfs"].is_number()) fail(where + "[].dbfs is not a number");
        p.tone = entry.value("tone", 440.0);
        p.dbfs = entry.value("dbfs", -12.0);
        playing.push_back(p);
    }
    return playing;
}

}  // namespace

// Applies the rules a world's own "playing" list is read by, but drops the reason for a refusal.
std::optional<std::vector<Playing>> playingFromJson(const Json& list) {
    try {
        return parsePlaying(list, "playing");
    } catch (const Malformed&) {
        return std::nullopt;
    }
}

namespace {

// The order matters: the devices give the highest id, that gives the default nextID, the taps may
// raise it, and the index is built last, when the device list is final.
World parse(const Json& raw) {
    if (!raw.is_object()) fail("the world is not a JSON object");
    World world;
    world.raw = raw;
    if (raw.contains("running") && !raw["running"].is_null()) {
        if (!raw["running"].is_boolean()) fail("running is neither true nor false");
        world.running = raw["running"].get<bool>();
    }
    if (raw.contains("devices")) {
        if (!raw["devices"].is_array()) fail("devices is not an array");
        size_t index = 0;
        for (const auto& device : raw["devices"]) world.devices.push_back(parseDevice(device, index++));
    }
    // Starting from 1 gives a world without devices the nextID 2, the lowest id that the parser
    // accepts.
    uint64_t highest = 1;
    for (const Device& device : world.devices) highest = std::max<uint64_t>(highest, device.id);
    if (raw.contains("defaultOutput") && !raw["defaultOutput"].is_null()) {
        // The id is not matched against the devices, so it may be 0 or name a device that does not
        // exist.
        world.defaultOutput = static_cast<AudioObjectID>(unsignedValue(raw["defaultOutput"], "defaultOutput", 0, 0xFFFFFFFFu));
    }
    if (raw.contains("defaultInput") && !raw["defaultInput"].is_null()) {
        world.defaultInput = static_cast<AudioObjectID>(unsignedValue(raw["defaultInput"], "defaultInput", 0, 0xFFFFFFFFu));
    }
    if (raw.contains("clicksAtMs")) {
        if (!raw["clicksAtMs"].is_array()) fail("clicksAtMs is not an array");
        for (const Json& at : raw["clicksAtMs"]) {
            if (!at.is_number() || at.get<double>() < 0) fail("clicksAtMs holds a value that is not a time");
            world.clicksAtMs.push_back(at.get<double>());
        }
    }
    world.nextID = highest + 1;
    if (raw.contains("nextID") && !raw["nextID"].is_null()) {
        // The range runs one past the last 32-bit id. A device with id 0xFFFFFFFF makes the
        // default nextID 2^32, which serialise writes, and that file has to be readable again.
        world.nextID = unsignedValue(raw["nextID"], "nextID", 2, uint64_t{1} << 32);
    }
    if (raw.contains("destroyLatencyMs")) {
        // The limit of 2^40 ms is about 34 years, which leaves sums with a wall clock time far
        // from overflowing 64 bits.
        world.destroyLatencyMs = static_cast<int64_t>(unsignedValue(raw["destroyLatencyMs"], "destroyLatencyMs", 0, 1ull << 40));
    }
    if (raw.contains("createLatencyMs")) {
        world.createLatencyMs = static_cast<int64_t>(unsignedValue(raw["createLatencyMs"], "createLatencyMs", 0, 1ull << 40));
    }
    if (raw.contains("files") && !raw["files"].is_null()) {
        if (!raw["files"].is_array()) fail("files is not an array");
        // The set is created before the loop so that an empty array gives an empty set, which
        // differs from the unset state left by an absent key or null.
        world.files.emplace();
        for (const auto& path : raw["files"]) {
            if (!path.is_string()) fail("files holds a value that is not a string");
            world.files->insert(path.get<std::string>());
        }
    }
    if (raw.contains("faults")) {
        const Json& faults = raw["faults"];
        if (!faults.is_object()) fail("faults is not an object");
        for (const auto& [key, field] : kSystemFaultKeys) faultStatus(faults, key, "faults.", world.faults.*field);
        if (faults.contains("devicesSizeExtraBytes")) {
            world.faults.devicesSizeExtraBytes = static_cast<UInt32>(
                unsignedValue(faults["devicesSizeExtraBytes"], "faults.devicesSizeExtraBytes", 0, 1u << 30));
        }
        if (faults.contains("devicesShortBy")) {
            world.faults.devicesShortBy = static_cast<UInt32>(
                unsignedValue(faults["devicesShortBy"], "faults.devicesShortBy", 0, 0xFFFFFFFFu));
        }
    }
    if (raw.contains("delaysMs")) {
        const Json& delays = raw["delaysMs"];
        if (!delays.is_object()) fail("delaysMs is not an object");
        for (const auto& [key, kind] : kDelayKeys) {
            if (delays.contains(key)) {
                world.delays.*kind =
                    static_cast<int64_t>(unsignedValue(delays[key], std::string("delaysMs.") + key, 0, 1ull << 40));
            }
        }
    }
    // An absent key keeps the default from World. Unlike "running", these flags do not accept
    // null.
    for (auto [key, flag] : {std::pair<const char*, bool World::*>{"tapsAvailable", &World::tapsAvailable},
                             {"captureAllowed", &World::captureAllowed},
                             {"tapFollowsOutput", &World::tapFollowsOutput}}) {
        if (!raw.contains(key)) continue;
        if (!raw[key].is_boolean()) fail(std::string(key) + " is neither true nor false");
        world.*flag = raw[key].get<bool>();
    }
    world.playing = parsePlaying(raw.value("playing", Json::array()), "playing");
    if (raw.contains("taps")) {
        if (!raw["taps"].is_array()) fail("taps is not an array");
        for (const Json& entry : raw["taps"]) {
            // Wrong types in the optional members below are not tested by hand: value() throws the
            // library's exception, and parseWorld reports its text.
            if (!entry.is_object() || !entry.contains("id") || !entry.contains("uid")) fail("taps[] is not a tap");
            Tap tap;
            tap.id = static_cast<AudioObjectID>(unsignedValue(entry["id"], "taps[].id", 2, 0xFFFFFFFFu));
            auto uid = textFromJson(entry["uid"]);
            if (!uid) fail("taps[].uid is not a string");
            tap.uid = *uid;
            tap.isPrivate = entry.value("private", true);
            tap.mono = entry.value("mono", false);
            tap.mixdown = entry.value("mixdown", false);
            for (const Json& process : entry.value("processes", Json::array())) {
                tap.processes.push_back(static_cast<AudioObjectID>(unsignedValue(process, "taps[].processes[]", 0, 0xFFFFFFFFu)));
            }
            tap.owner = entry.value("owner", int64_t{0});
            world.taps.push_back(std::move(tap));
            highest = std::max<uint64_t>(highest, world.taps.back().id);
        }
        // A nextID given by the world wins even if a tap's id is higher. Otherwise it moves past
        // the taps too: with devices up to 52 and a tap 60 it becomes 61.
        if (!raw.contains("nextID") || raw["nextID"].is_null()) world.nextID = highest + 1;
    }
    // Only the shape is checked here. The events stay in the raw JSON, and serialise writes them
    // back unchanged.
    if (raw.contains("events") && !raw["events"].is_array()) fail("events is not an array");
    world.reindex();
    // The index keeps one entry per id, so a repeated id makes it smaller than the device list.
    // Tap ids and repeated uids are not checked.
    if (world.byID.size() != world.devices.size()) fail("two devices share an id");
    return world;
}

}  // namespace

// Entries of zero channels do not count: both an empty list and [0, 0] give false.
bool Device::hasOutputChannels() const {
    return std::any_of(output.begin(), output.end(), [](UInt32 channels) { return channels != 0; });
}

bool Device::hasInputChannels() const {
    return std::any_of(input.begin(), input.end(), [](UInt32 channels) { return channels > 0; });
}

// Converting before adding keeps the sum of three 32-bit values from wrapping.
double Device::inputDelayFrames() const {
    return static_cast<double>(inputLatency) + static_cast<double>(inputSafetyOffset) + static_cast<double>(inputStreamLatency);
}

// The creation delay concerns a device that holds taps and no subdevices. For others, and when no
// creation time or delay is set, nullopt means there is nothing to wait for.
std::optional<int64_t> World::readyAtMs(const Device& device) const {
    const bool tapsAlone = !device.tapUIDs.empty() && device.subdevices.empty();
    if (!tapsAlone || !device.createdAtMs || createLatencyMs <= 0) return std::nullopt;
    return *device.createdAtMs + createLatencyMs;
}

// The bound is inclusive: created at 1000 with a latency of 250, a taps-only device is not ready
// at 1249 and is ready at 1250.
bool World::ready(const Device& device, int64_t nowMs) const {
    const std::optional<int64_t> at = readyAtMs(device);
    return !at || nowMs >= *at;
}

// The index maps an id to a position in the devices vector, so the answer is right only if reindex
// has run since the last insertion or removal. The pointer dies when the vector changes or the
// world is replaced. A device marked as destroyed is still found until completeDestructions
// removes it.
Device* World::find(AudioObjectID id) {
    auto found = byID.find(id);
    return found == byID.end() ? nullptr : &devices[found->second];
}

Tap* World::findTap(AudioObjectID id) {
    for (Tap& tap : taps) {
        if (tap.id == id) return &tap;
    }
    return nullptr;
}

// Signal 0 delivers nothing and just tests that the process exists; EPERM means it does, but
// belongs to another user. Zero and negative numbers are refused first because kill would take
// them for process groups.
bool processRuns(int64_t pid) {
    if (pid <= 0 || pid > 0x7FFFFFFF) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Removes private taps and devices whose owning process has gone, as happens when a run ends
// without cleaning up. Owner 0 stands for no recorded owner and is kept. Both lists can only
// shrink here, so an equal total proves that nothing was removed and the index still holds.
bool World::pruneDeadOwners() {
    const size_t before = taps.size() + devices.size();
    taps.erase(std::remove_if(taps.begin(), taps.end(),
                              [](const Tap& tap) { return tap.isPrivate && tap.owner != 0 && !processRuns(tap.owner); }),
               taps.end());
    devices.erase(std::remove_if(devices.begin(), devices.end(),
                                 [](const Device& d) { return d.isPrivate && d.owner != 0 && !processRuns(d.owner); }),
                  devices.end());
    if (taps.size() + devices.size() == before) return false;
    reindex();
    return true;
}

// A device waiting for its destruction to complete is still indexed, so its uid stays taken until
// then.
bool World::uidTaken(const std::u16string& uid) const { return byUID.count(uid) != 0; }

// Must follow any insertion into or removal from devices, since the maps hold positions. It also
// finds the earliest pending destruction again, which completeDestructions relies on for its early
// return.
void World::reindex() {
    byID.clear();
    byUID.clear();
    earliestDestroyedAtMs.reset();
    byID.reserve(devices.size());
    for (size_t i = 0; i < devices.size(); ++i) {
        byID.emplace(devices[i].id, i);
        if (devices[i].uid) byUID.emplace(*devices[i].uid, i);
        if (devices[i].destroyedAtMs && (!earliestDestroyedAtMs || *devices[i].destroyedAtMs < *earliestDestroyedAtMs)) {
            earliestDestroyedAtMs = devices[i].destroyedAtMs;
        }
    }
}

// The device stays in the list, so positions hold and no reindex is needed. The time goes into the
// raw JSON as well, so that a saved world lets a later run finish the destruction.
void World::markDestroyed(Device& device, int64_t nowMs) {
    device.destroyedAtMs = nowMs;
    device.raw["destroyedAtMs"] = nowMs;
    if (!earliestDestroyedAtMs || nowMs < *earliestDestroyedAtMs) earliestDestroyedAtMs = nowMs;
}

// The earliest mark decides whether a scan is worthwhile: if that one is too young, so are the
// rest. Marked at 1000 with a latency of 500, a device stays at 1499 and goes at 1500. Pointers
// into devices do not survive a removal.
void World::completeDestructions(int64_t nowMs) {
    if (!earliestDestroyedAtMs || nowMs - *earliestDestroyedAtMs < destroyLatencyMs) return;
    auto done = [&](const Device& device) {
        return device.destroyedAtMs && nowMs - *device.destroyedAtMs >= destroyLatencyMs;
    };
    devices.erase(std::remove_if(devices.begin(), devices.end(), done), devices.end());
    reindex();
}

// On success error is left untouched. The depth check has to precede Json::parse, because running
// out of stack in the recursion could not be caught as an exception.
std::optional<World> parseWorld(const std::string& text, std::string& error) {
    if (nestedTooDeep(text)) {
        error = "nested deeper than " + std::to_string(kMaxWorldDepth) + " levels";
        return std::nullopt;
    }
    try {
        return parse(Json::parse(text));
    } catch (const Malformed& malformed) {
        error = malformed.what;
    } catch (const std::exception& exception) {
        // Covers the JSON library's syntax and type errors, which derive from std::exception,
        // unlike Malformed.
        error = exception.what();
    }
    return std::nullopt;
}

// Used when the environment names no world file. The result is dereferenced unchecked, so an edit
// to this text must keep it valid under parse.
World demoWorld() {
    std::string error;
    auto world = parseWorld(R"({
        "defaultOutput": 41,
        "nextID": 100,
        "devices": [
            {"id": 41, "uid": "BuiltInSpeakerDevice", "name": "Built-in Speakers", "output": [2]},
            {"id": 47, "uid": "BuiltInMicrophoneDevice", "name": "Built-in Microphone"},
            {"id": 52, "uid": "BlackHole2ch_UID", "name": "BlackHole 2ch", "output": [2]}
        ]
    })",
                            error);
    return std::move(*world);
}

// Starts from the JSON as read and replaces just defaultOutput, nextID, devices and taps. A change
// to another typed field of World is lost on saving unless raw is changed as well.
Json serialise(const World& world) {
    Json out = world.raw.is_object() ? world.raw : Json::object();
    out["defaultOutput"] = world.defaultOutput;
    out["nextID"] = world.nextID;
    Json devices = Json::array();
    for (const Device& device : world.devices) devices.push_back(device.raw);
    out["devices"] = std::move(devices);
    // An existing "taps" key is rewritten even when no tap is left; otherwise the removed taps
    // would come back from the raw copy at the next read.
    if (!world.taps.empty() || out.contains("taps")) {
        Json taps = Json::array();
        for (const Tap& tap : world.taps) {
            taps.push_back({{"id", tap.id}, {"uid", jsonText(tap.uid)}, {"private", tap.isPrivate}, {"mono", tap.mono},
                            {"mixdown", tap.mixdown}, {"processes", tap.processes}, {"owner", tap.owner}});
        }
        out["taps"] = std::move(taps);
    }
    return out;
}

// Uses the system clock and not a monotonic one, because creation and destruction times are stored
// in the file and compared by other processes.
int64_t wallClockMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void waitMs(int64_t ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

namespace {

const char kNotRegularFile[] = "not a regular file";

// The whole text of a regular file of at most kMaxWorldBytes, or nullopt
// with the reason. Opened without blocking, so a pipe or a device cannot
// hold the run, and never read past the limit.
std::optional<std::string> readWorldFile(const std::string& path, std::string& reason) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        reason = std::string("cannot read it: ") + std::strerror(errno);
        return std::nullopt;
    }
    // Closes the descriptor on the refusals after open. The reason is built by the caller before
    // close runs, so close cannot disturb the errno it quotes.
    auto refuse = [&](std::string why) -> std::optional<std::string> {
        ::close(fd);
        reason = std::move(why);
        return std::nullopt;
    };
    const std::string tooLarge = "larger than " + std::to_string(kMaxWorldBytes) + " bytes";
    struct stat info;
    // Checks the opened descriptor, since the path may have come to name something else after
    // WorldStore::open looked at it.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return refuse(kNotRegularFile);
    if (info.st_size > kMaxWorldBytes) return refuse(tooLarge);
    std::string text;
    text.reserve(static_cast<size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return refuse(std::string("cannot read it: ") + std::strerror(errno));
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
        if (static_cast<int64_t>(text.size()) > kMaxWorldBytes) return refuse(tooLarge);  // it grew while being read
    }
    ::close(fd);
    return text;
}

// A world file that cannot be used is the caller's mistake, not a state of
// the audio system: besides the trace, it is named once on standard error.
void refuseWorld(const std::string& path, const std::string& reason) {
    traceError("world file " + path + ": " + reason);
    tellCaller(path, reason, "every audio call answers 'stop'");
}

}  // namespace

// Any early return after a refusal leaves loaded false. On success the lock stays held, which
// keeps other runs out until streaming() or close() gives it up.
void WorldStore::open() {
    const char* named = std::getenv("LOOPWIRE_SIM_WORLD");
    // An empty variable counts as unset. The path then stays empty, so save reports success
    // without writing and enterCall does nothing.
    if (named == nullptr || *named == '\0') {
        world = demoWorld();
        loaded = true;
        return;
    }
    path = named;
    // A file that is missing, or something other than a file, is refused
    // before a lock file is made beside it (nope.json.lock, /dev/zero.lock).
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
        refuseWorld(path, errno == ENOENT ? std::string("no such file") : std::string("cannot read it: ") + std::strerror(errno));
        return;
    }
    if (!S_ISREG(info.st_mode)) {
        refuseWorld(path, kNotRegularFile);
        return;
    }
    // The lock needs a file of its own: save renames a new file over the world, and a lock on the
    // old file would not exclude a run that opens the new one.
    std::string lockPath = path + ".lock";
    lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lockFd < 0) {
        refuseWorld(path, "cannot open its lock file " + lockPath + ": " + std::strerror(errno));
        return;
    }
    while (flock(lockFd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            refuseWorld(path, "cannot lock " + lockPath + ": " + std::strerror(errno));
            return;
        }
    }
    std::string reason;
    // Reading under the lock makes the read, the changes and the later save one step as other runs
    // see it.
    std::optional<std::string> text = readWorldFile(path, reason);
    if (!text) {
        refuseWorld(path, reason);
        return;
    }
    auto parsed = parseWorld(*text, reason);
    if (!parsed) {
        refuseWorld(path, "malformed: " + reason);
        return;
    }
    world = std::move(*parsed);
    // These removals happen in memory; the file keeps the old entries until the next save.
    world.completeDestructions(wallClockMs());
    world.pruneDeadOwners();
    loaded = true;
    // A mistyped key would leave the world silently other than meant.
    std::vector<std::string> unknown = unknownKeys(world.raw);
    if (!unknown.empty()) {
        std::string names;
        for (const std::string& key : unknown) names += (names.empty() ? "\"" : ", \"") + key + "\"";
        tellCaller(path, "unknown keys " + names, "they are ignored");
    }
}

// Writes a temporary file beside the world and renames it into place, so a reader finds either the
// old text or the new one, never a part. The temporary name is fixed, so the lock must be held:
// two runs saving at once would write into the same file.
bool WorldStore::save() {
    if (path.empty()) return true;
    // The replace handler puts U+FFFD for bytes that are not valid UTF-8, where the default would
    // throw.
    std::string text = serialise(world).dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    std::string temporary = path + ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        traceError("cannot write the world file: " + temporary + ": " + std::strerror(errno));
        return false;
    }
    if (!writeAll(fd, text)) {
        traceError("cannot write the world file: " + temporary + ": " + std::strerror(errno));
        ::close(fd);
        ::unlink(temporary.c_str());
        return false;
    }
    // A write error may surface only at close, so its result is checked before the rename; a
    // failure there leaves the old world in place.
    if (::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
        traceError("cannot replace the world file " + path + ": " + std::strerror(errno));
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// Gives up the lock but keeps the descriptor, which enterCall locks again. From here on, work on
// the shared world belongs between enterCall and leaveCall.
void WorldStore::streaming() {
    streamingMode = true;
    if (lockFd >= 0) ::flock(lockFd, LOCK_UN);
}

// Outside streaming mode this does nothing, since the lock is still held from open.
void WorldStore::enterCall() {
    if (!streamingMode || lockFd < 0 || path.empty()) return;
    while (::flock(lockFd, LOCK_EX) != 0 && errno == EINTR) {
    }
    // Other runs may have changed the world meanwhile.
    std::string reason;
    std::optional<std::string> text = readWorldFile(path, reason);
    std::optional<World> parsed = text ? parseWorld(*text, reason) : std::nullopt;
    if (!parsed) return;  // the world as this run last knew it
    // Replaces the whole world: changes not yet saved are lost, and pointers from find or findTap
    // taken before this call no longer hold.
    world = std::move(*parsed);
    world.completeDestructions(wallClockMs());
    world.pruneDeadOwners();
}

// Does not save, so changes must be saved before this call; after it another run may take the lock
// and read the file.
void WorldStore::leaveCall() {
    if (streamingMode && lockFd >= 0) ::flock(lockFd, LOCK_UN);
}

// Resets the state so that open can start afresh. The lock file itself stays on disk.
void WorldStore::close() {
    if (lockFd >= 0) ::close(lockFd);  // closing the descriptor drops the lock
    lockFd = -1;
    loaded = false;
    streamingMode = false;
    path.clear();
    world = World();
}

}  // namespace simaudio::detail
