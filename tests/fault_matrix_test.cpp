// Every command against every fault the world can carry: the reply stays one
// line of valid JSON of that command, the exit status follows its kind, no
// reference is left alive, and the audio system changes only as the command
// may change it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "support/tool_run.h"

using namespace testing_support;

namespace {

// Builds one list of faulty worlds, each a copy of a healthy base world with a single fault
// written into it, and runs every one through four command lines. The test keeps the world's text
// from before the run, then compares devices and default output with what the run left. Checks
// common to all commands come first, then those of check, create and restore. Each command line
// gets its own World, so nothing one command does reaches the next.
const Json kBase = Json::parse(R"({
  "defaultOutput": 60, "nextID": 100, "destroyLatencyMs": 0,
  "devices": [
    {"id": 41, "uid": "Speakers", "name": "Speakers", "output": [2]},
    {"id": 47, "uid": "Mic", "name": "Mic", "output": []},
    {"id": 52, "uid": "BlackHole2ch_UID", "name": "BlackHole 2ch", "output": [2]},
    {"id": 60, "uid": "com.ovra.audio", "name": "Ovra Audio", "output": [2, 2],
     "aggregate": {"private": 0, "stacked": 0, "subdevices": ["Speakers", "BlackHole2ch_UID"]}}
  ]})");

const std::vector<Json> kStatuses = {-50, "who?", "stop", "!obj", 1};

struct Fault {
    std::string name;
    Json world;
};

std::ostream& operator<<(std::ostream& out, const Fault& fault) { return out << fault.name; }

std::string label(const Json& status) { return status.is_string() ? status.get<std::string>() : status.dump(); }

// Gives 162 worlds: 6 system keys by 5 statuses make 30, two size keys by 2 values make 4, and
// each of the 4 devices adds 6 by 5 plus 2, or 32. With four command lines that is 648 runs, so
// one more status adds 30 worlds.
std::vector<Fault> allFaults() {
    std::vector<Fault> faults;
    for (const char* key : {"defaultOutputGet", "defaultOutputSet", "devicesSize", "devicesGet", "create", "destroy"}) {
        for (const Json& status : kStatuses) {
            Json world = kBase;
            // The base world has no "faults" object; indexing the copy creates it. Copying inside
            // the innermost loop keeps each world to one fault.
            world["faults"][key] = status;
            faults.push_back({std::string(key) + " " + label(status), world});
        }
    }
    for (const char* key : {"devicesSizeExtraBytes", "devicesShortBy"}) {
        for (int value : {2, 4}) {
            Json world = kBase;
            world["faults"][key] = value;
            faults.push_back({std::string(key) + " " + std::to_string(value), world});
        }
    }
    for (size_t device = 0; device < kBase["devices"].size(); ++device) {
        const std::string id = std::to_string(kBase["devices"][device]["id"].get<unsigned>());
        for (const char* key : {"uid", "name", "outputSize", "outputGet", "transport", "setDefault"}) {
            for (const Json& status : kStatuses) {
                Json world = kBase;
                world["devices"][device]["faults"][key] = status;
                faults.push_back({"device " + id + " " + key + " " + label(status), world});
            }
        }
        for (int bytes : {0, 4}) {
            Json world = kBase;
            world["devices"][device]["faults"]["outputSizeBytes"] = bytes;
            faults.push_back({"device " + id + " outputSizeBytes " + std::to_string(bytes), world});
        }
    }
    return faults;
}

// The key lists this is compared with are not alphabetical, so the checks rely on Json keeping the
// order in which keys were read.
std::vector<std::string> keysInOrder(const std::string& line) {
    std::vector<std::string> keys;
    Json parsed = Json::parse(line);
    for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
    return keys;
}

using Devices = std::map<unsigned, Json>;

Devices devicesOf(const Json& world) {
    Devices devices;
    // Taken by value, so that the erasures leave the caller's world whole. The two time stamps go
    // because a device that differs only in them counts as unchanged.
    for (Json device : world["devices"]) {
        device.erase("createdAtMs");
        device.erase("destroyedAtMs");
        devices[device["id"].get<unsigned>()] = device;
    }
    return devices;
}

// A match at position 0 is enough, so a uid with a suffix after the prefix counts too. A uid that
// is not a string gives false.
bool hasPrefix(const Json& device) {
    return device["uid"].is_string() && device["uid"].get<std::string>().rfind("com.ovra.audio", 0) == 0;
}

class FaultMatrix : public ::testing::TestWithParam<Fault> {};

TEST_P(FaultMatrix, EveryCommandKeepsItsPromises) {
    const std::vector<std::vector<std::string>> commands = {{"check"}, {"create"}, {"restore", "41"}, {"restore", "41", "60"}};
    for (const auto& args : commands) {
        SCOPED_TRACE(args.back());
        World world(GetParam().world);
        const std::string before = world.readFile();
        const Json start = Json::parse(before);
        ToolRun run = world.run(args);

        ASSERT_FALSE(run.out.empty());
        // The first newline must also be the last character. On empty output size() - 1 would wrap
        // round to npos and match, which is why the check for emptiness comes before this.
        EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "not exactly one line: " << run.out;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.live(), 0);
        Json reply;
        ASSERT_NO_THROW(reply = Json::parse(run.out)) << run.out;
        const std::vector<std::string> keys = keysInOrder(run.out);
        const bool error = keys == std::vector<std::string>{"error"};
        EXPECT_EQ(run.status, error ? 1 : 0) << run.out;

        Devices was = devicesOf(start);
        // With no world after the run, every device counts as removed and the default as 0, so
        // create and restore fail their limit of one removal.
        Devices now = run.world ? devicesOf(*run.world) : Devices{};
        std::vector<unsigned> removed, added;
        for (const auto& [id, device] : was) {
            if (!now.count(id)) {
                removed.push_back(id);
            } else {
                EXPECT_EQ(now[id], device) << "device " << id << " changed";
            }
        }
        for (const auto& [id, device] : now) {
            if (!was.count(id)) added.push_back(id);
        }
        const unsigned defaultBefore = start["defaultOutput"];
        const unsigned defaultAfter = run.world ? (*run.world)["defaultOutput"].get<unsigned>() : 0;
        // Once the old default device is destroyed, the default may land on any device, so the
        // checks on it below give way.
        const bool defaultMovedByDestroy = std::count(removed.begin(), removed.end(), defaultBefore) != 0;

        if (args[0] == "check") {
            // These keys are required under every fault, so check may never answer with an error,
            // and its exit status must be 0.
            EXPECT_EQ(keys, (std::vector<std::string>{"installed", "deviceUID", "deviceName"}));
            EXPECT_EQ(world.readFile(), before) << "check changed the world";
        } else if (args[0] == "create") {
            if (error) {
                const std::string message = reply["error"];
                EXPECT_TRUE(message == "BlackHole not found" || message == "no default output" ||
                            message.rfind("create failed (status ", 0) == 0)
                    << message;
                EXPECT_TRUE(added.empty());
                // These two errors must come before any change, so the file has to match byte for
                // byte. A failed create may already have removed an old device, but must not have
                // added one.
                if (message == "BlackHole not found" || message == "no default output") {
                    EXPECT_EQ(world.readFile(), before);
                }
            } else {
                EXPECT_EQ(keys, (std::vector<std::string>{"deviceID", "originalOutputID", "blackholeUID", "outputSet"}));
                ASSERT_EQ(added.size(), 1u);
                EXPECT_EQ(added[0], reply["deviceID"]);
                EXPECT_EQ(now[added[0]]["uid"], "com.ovra.audio");
                EXPECT_EQ(now[added[0]]["aggregate"]["subdevices"].size(), 2u);
                // A default that could not be switched is still a success, as long as outputSet
                // says false.
                EXPECT_EQ(reply["outputSet"].get<bool>(), defaultAfter == added[0]);
            }
            EXPECT_LE(removed.size(), 1u);
            for (unsigned id : removed) EXPECT_TRUE(hasPrefix(was[id])) << "create destroyed " << id;
            // Before it destroys a stale default of ours, create puts the
            // user's output back: here the stale aggregate's first sub-device.
            const bool userOutputPutBack = was.count(defaultBefore) && hasPrefix(was[defaultBefore]) &&
                                           defaultAfter == 41;
            // From a default of 60, the result may be 60, 41 or the new device, or anything once
            // 60 is destroyed. A move to 47 with 60 still present fails.
            EXPECT_TRUE(defaultAfter == defaultBefore || defaultMovedByDestroy || userOutputPutBack ||
                        (!added.empty() && defaultAfter == added[0]))
                << "default output " << defaultAfter;
        } else {
            // Restore must report success whatever the fault; only the device and default checks
            // below tell what it did.
            EXPECT_EQ(run.out, "{\"success\":true}\n");
            EXPECT_TRUE(added.empty());
            EXPECT_LE(removed.size(), 1u);
            for (unsigned id : removed) EXPECT_TRUE(was[id].contains("aggregate"));
            EXPECT_TRUE(defaultAfter == defaultBefore || defaultAfter == 41 || defaultMovedByDestroy)
                << "default output " << defaultAfter;
        }
    }
}

// Test names may hold only letters, digits and underscores, and must be unique: "create who?"
// becomes "create_who_". Two statuses that differ only in punctuation would clash.
INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrix, ::testing::ValuesIn(allFaults()), [](const auto& info) {
    std::string name;
    for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
});

}  // namespace
