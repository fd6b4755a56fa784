// Ten creates at once on one world file: the lock makes them take turns.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "support/tool_run.h"

using namespace testing_support;

namespace {

TEST(Concurrency, TenCreatesAtOnceEachSucceedAndLeaveOneAggregate) {
    World world(Json::parse(R"({"defaultOutput": 41, "nextID": 100, "devices": [
        {"id": 41, "uid": "Speakers", "name": "Speakers", "output": [2]},
        {"id": 52, "uid": "BlackHole2ch_UID", "name": "BlackHole 2ch", "output": [2]}]})"));

    // A reader that keeps parsing the world file while the runs go on.
    std::atomic<bool> running{true};
    std::atomic<int> reads{0}, broken{0};
    std::thread reader([&] {
        while (running) {
            try {
                if (Json::parse(readText(world.worldPath())).is_object()) ++reads;
            } catch (const std::exception&) {
                ++broken;
            }
        }
    });

    std::vector<int> pids;
    for (int i = 0; i < 10; ++i) {
        pids.push_back(startTool({"create"}, world.worldPath(), "", world.dir().file("out" + std::to_string(i))));
    }
    std::set<unsigned> ids;
    std::set<unsigned> originals;
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(waitTool(pids[i]), 0);
        const std::string out = readText(world.dir().file("out" + std::to_string(i)));
        Json reply = Json::parse(out);
        EXPECT_EQ(out.back(), '\n');
        EXPECT_TRUE(reply["outputSet"].get<bool>()) << out;
        ids.insert(reply["deviceID"].get<unsigned>());
        originals.insert(reply["originalOutputID"].get<unsigned>());
    }
    running = false;
    reader.join();
    EXPECT_EQ(broken, 0) << "a reader saw a half-written world";
    EXPECT_GT(reads, 0);
    EXPECT_EQ(ids.size(), 10u);
    EXPECT_EQ(originals, std::set<unsigned>{41});  // the real output is kept throughout

    // Exactly one aggregate is left that is not being destroyed, the last
    // one made, and it is the default output.
    const Json after = Json::parse(readText(world.worldPath()));
    std::vector<unsigned> left;
    for (const Json& device : after["devices"]) {
        if (device["uid"] == "com.ovra.audio" && !device.contains("destroyedAtMs")) left.push_back(device["id"]);
    }
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0], *ids.rbegin());
    EXPECT_EQ(after["defaultOutput"], left[0]);
}

}  // namespace
