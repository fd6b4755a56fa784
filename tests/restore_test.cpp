// restore: the default output set back, the aggregate destroyed; and the
// whole cycle as a caller runs it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "support/tool_run.h"
#include "support/worlds.h"

using namespace testing_support;
using ::testing::ElementsAreArray;

namespace {

const char kUsage[] = "{\"error\":\"usage: loopwire restore <originalOutputID> [aggregateID]\"}\n";
const char kSuccess[] = "{\"success\":true}\n";

// The default starts at 60, one of our own aggregates, so setting it to 41 is a visible change. 60
// and 61 both count as ours, and 60 is listed first.
const Json kWorld = worldOf(60, {dev(41, "Speakers", "Speakers"), dev(52, "BlackHole2ch_UID", "BlackHole 2ch"),
                                 aggregate(60), aggregate(61, "com.ovra.audio.second")});

// The search for the aggregate over kWorld, and its destruction.
const std::vector<std::string> kSearch = {"size 1 dev#", "get 1 dev#", "get 41 uid ", "get 52 uid ", "get 60 uid ",
                                          "destroy 60"};

// rest is a copy, so kSearch stays as it is for the other rows.
std::vector<std::string> setThen(const std::string& id, std::vector<std::string> rest) {
    rest.insert(rest.begin(), "set 1 dOut " + id);
    return rest;
}

std::vector<std::string> withFirst(const std::string& call, std::vector<std::string> rest) {
    rest.insert(rest.begin(), call);
    return rest;
}

class BadOriginalOutput : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(BadOriginalOutput, GetsTheRestoreUsageReplyBeforeAnyAudioCall) {
    World world(kWorld);
    const std::string before = world.readFile();
    ToolRun run = world.run(GetParam());
    EXPECT_EQ(run.out, kUsage);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.trace.empty());
    EXPECT_EQ(world.readFile(), before);
}

// The original output must be ASCII decimal digits alone and fit in 32 bits. 4294967296 is one
// more than the largest id. 18446744073709551657 would wrap to 41 in 64-bit arithmetic, a real
// device, so overflow has to be noticed, not just a large result. In the abc row a good aggregate
// id does not make up for the bad first operand.
INSTANTIATE_TEST_SUITE_P(
    Operands, BadOriginalOutput,
    ::testing::Values(std::vector<std::string>{"restore"}, std::vector<std::string>{"restore", ""},
                      std::vector<std::string>{"restore", "abc", "60"}, std::vector<std::string>{"restore", "-1"},
                      std::vector<std::string>{"restore", "+41"}, std::vector<std::string>{"restore", "-0"},
                      std::vector<std::string>{"restore", "12abc"}, std::vector<std::string>{"restore", "4294967296"},
                      std::vector<std::string>{"restore", "99999999999999999999"},
                      std::vector<std::string>{"restore", "18446744073709551657"},  // 2^64 + 41
                      std::vector<std::string>{"restore", " 41"}, std::vector<std::string>{"restore", "41 "},
                      std::vector<std::string>{"restore", "4 1"}, std::vector<std::string>{"restore", "0x29"},
                      std::vector<std::string>{"restore", "41.0"}, std::vector<std::string>{"restore", "1e3"},
                      std::vector<std::string>{"restore", "\xEF\xBC\x94\xEF\xBC\x91"}));  // full-width 41

struct Operands {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> calls;
};

std::ostream& operator<<(std::ostream& out, const Operands& c) { return out << c.name; }

class GoodOperands : public ::testing::TestWithParam<Operands> {};

TEST_P(GoodOperands, SetTheDefaultThenDestroyAndSucceed) {
    World world(kWorld);
    ToolRun run = world.run(GetParam().args);
    EXPECT_EQ(run.out, kSuccess);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_THAT(run.calls(), ElementsAreArray(GetParam().calls));
    EXPECT_EQ(run.live(), 0);
}

// A second operand that parses costs one UID read. If the UID is ours, that aggregate is destroyed
// with no search; if not, as for 52, 0 and 99, the search follows. One that does not parse goes
// straight to the search. 4294967356 is 2^32 + 60: cut to 32 bits it would show up as a read of 60
// before the list is fetched. The first operand is passed on even when no device has it, as with 0
// and 4294967295.
INSTANTIATE_TEST_SUITE_P(
    Operands, GoodOperands,
    ::testing::Values(
        Operands{"original_only", {"restore", "41"}, setThen("41", kSearch)},
        Operands{"largest_id", {"restore", "4294967295"}, setThen("4294967295", kSearch)},
        Operands{"zero", {"restore", "0"}, setThen("0", kSearch)},
        Operands{"leading_zeros", {"restore", "00000000000000000041"}, setThen("41", kSearch)},
        Operands{"aggregate_given", {"restore", "41", "61"}, setThen("41", {"get 61 uid ", "destroy 61"})},
        Operands{"aggregate_given_not_ours_searches", {"restore", "41", "52"}, setThen("41", withFirst("get 52 uid ", kSearch))},
        Operands{"aggregate_zero_searches", {"restore", "41", "0"}, setThen("41", withFirst("get 0 uid ", kSearch))},
        Operands{"aggregate_unknown_searches", {"restore", "41", "99"}, setThen("41", withFirst("get 99 uid ", kSearch))},
        Operands{"aggregate_leading_zero", {"restore", "41", "061"}, setThen("41", {"get 61 uid ", "destroy 61"})},
        Operands{"bad_aggregate_searches", {"restore", "41", "xyz"}, setThen("41", kSearch)},
        Operands{"empty_aggregate_searches", {"restore", "41", ""}, setThen("41", kSearch)},
        Operands{"negative_aggregate_searches", {"restore", "41", "-60"}, setThen("41", kSearch)},
        Operands{"overflowing_aggregate_searches", {"restore", "41", "4294967356"}, setThen("41", kSearch)},
        Operands{"later_operands_ignored", {"restore", "41", "61", "60", "junk"}, setThen("41", {"get 61 uid ", "destroy 61"})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RestoreRuns, GivenAggregateIsDestroyedAndAnotherOfOursLeftAlone) {
    World world(kWorld);
    ToolRun run = world.run({"restore", "41", "61"});
    ASSERT_TRUE(run.world);
    EXPECT_EQ((*run.world)["defaultOutput"], 41);
    // A destroyed device can still be in the list, marked with this key, so the mark is checked
    // and not the length of the list.
    EXPECT_FALSE((*run.world)["devices"][2].contains("destroyedAtMs"));  // 60
    EXPECT_TRUE((*run.world)["devices"][3].contains("destroyedAtMs"));   // 61
}

// A stale id may name an aggregate the user made (a Multi-Output Device, say):
// it is never destroyed, whether its UID reads as foreign or not at all.
TEST(RestoreRuns, GivenIdOfAForeignAggregateIsLeftAlone) {
    Json multiOutput = aggregate(70, "~:AMS2_StackedOutput:0");
    Json unreadable = aggregate(71, "com.ovra.audio");
    // The UID stored here has the same stem as that of 61 in kWorld, but the fault makes reading
    // it fail: a UID that cannot be read must not be taken as ours.
    unreadable["faults"] = {{"uid", "who?"}};
    for (const char* given : {"70", "71"}) {
        SCOPED_TRACE(given);
        // Built anew for each id, so the second round does not find 80 already destroyed.
        World world(worldOf(41, {dev(41, "Speakers", "Speakers"), multiOutput, unreadable, aggregate(80)}));
        ToolRun run = world.run({"restore", "41", given});
        EXPECT_EQ(run.out, kSuccess);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        // The given id is read twice: once to check it and again when the search comes to it.
        // Neither read may lead to a destroy, and the search goes on past 71, whose read fails, to
        // 80.
        const std::vector<std::string> expected = {"set 1 dOut 41", std::string("get ") + given + " uid ",
                                                   "size 1 dev#", "get 1 dev#", "get 41 uid ", "get 70 uid ",
                                                   "get 71 uid ", "get 80 uid ", "destroy 80"};
        EXPECT_THAT(run.calls(), ElementsAreArray(expected));
        ASSERT_TRUE(run.world);
        EXPECT_FALSE((*run.world)["devices"][1].contains("destroyedAtMs"));
        EXPECT_FALSE((*run.world)["devices"][2].contains("destroyedAtMs"));
        EXPECT_EQ(run.live(), 0);
    }
}

TEST(RestoreRuns, NoAggregateAnywhereDestroysNothing) {
    World world(worldOf(41, {dev(41, "Speakers", "Speakers"), dev(52, "BlackHole2ch_UID", "BlackHole 2ch")}));
    // The search runs out after both UIDs and no destroy call follows; having nothing to destroy
    // still counts as success.
    ToolRun run = world.run({"restore", "73"});
    EXPECT_EQ(run.out, kSuccess);
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(run.calls(), ElementsAreArray({"set 1 dOut 73", "size 1 dev#", "get 1 dev#", "get 41 uid ", "get 52 uid "}));
    EXPECT_EQ(run.lines("set").at(0)["status"], 560227702);  // '!dev': 73 is no device, and that is not reported
}

// With a destroy latency of 0, device 60 is gone before the second run, which then finds 61 first.
// Each run destroys just the one it finds.
TEST(RestoreRuns, TwoAggregatesTakeTwoRestores) {
    World world(worldOf(41, {dev(41, "Speakers", "Speakers"), aggregate(60), aggregate(61, "com.ovra.audio.second")},
                        {{"destroyLatencyMs", 0}}));
    EXPECT_THAT(world.run({"restore", "41"}).calls(), ::testing::Contains("destroy 60"));
    ToolRun second = world.run({"restore", "41"});
    EXPECT_THAT(second.calls(), ::testing::Contains("destroy 61"));
    EXPECT_THAT(second.calls(), ::testing::Not(::testing::Contains("destroy 60")));
    ASSERT_TRUE(second.world);
    EXPECT_EQ((*second.world)["devices"].size(), 1u);
}

TEST(RestoreRuns, RefusalsAreNotReported) {
    Json world = kWorld;
    // Both steps are refused: a failed set must not keep the destroy from being tried, and neither
    // failure changes the reply or the exit status.
    world["faults"] = {{"defaultOutputSet", -50}, {"destroy", "!obj"}};
    World refusing(world);
    ToolRun run = refusing.run({"restore", "41", "60"});
    EXPECT_EQ(run.out, kSuccess);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.lines("set").at(0)["status"], -50);
    // The four characters of '!obj', 0x216F626A, read as one number.
    EXPECT_EQ(run.lines("destroy").at(0)["status"], 560947818);
    ASSERT_TRUE(run.world);
    EXPECT_EQ((*run.world)["defaultOutput"], 60);
}

TEST(RestoreRuns, NoPause) {
    World world(kWorld);
    ToolRun run = world.run({"restore", "41"});
    ASSERT_FALSE(run.trace.empty());
    // The time of the last audio call stands for the length of the run: restore is not to wait
    // between its calls.
    EXPECT_LT(run.trace.back()["t"].get<int64_t>(), 150000);
}

// The whole cycle on one world file, as a caller runs it.
TEST(Cycle, CheckCreateCreateRestoreLeavesNothingBehind) {
    World world(worldOf(41, {dev(41, "BuiltInSpeakerDevice", "Built-in Speakers"),
                             dev(47, "BuiltInMicrophoneDevice", "Built-in Microphone", Json::array()),
                             dev(52, "BlackHole2ch_UID", "BlackHole 2ch")},
                        {{"files", {"/Library/Audio/Plug-Ins/HAL/BlackHole2ch.driver"}}}));
    EXPECT_EQ(world.run({"check"}).out,
              "{\"installed\":true,\"deviceUID\":\"BlackHole2ch_UID\",\"deviceName\":\"BlackHole 2ch\"}\n");

    ToolRun first = world.run({"create"});
    EXPECT_EQ(first.out, "{\"deviceID\":100,\"originalOutputID\":41,\"blackholeUID\":\"BlackHole2ch_UID\",\"outputSet\":true}\n");
    ToolRun second = world.run({"create"});
    // The first create made 100 the default, yet the original is still reported as 41. Were it
    // 100, the caller would hand restore a device that this run destroys.
    EXPECT_EQ(second.out, "{\"deviceID\":101,\"originalOutputID\":41,\"blackholeUID\":\"BlackHole2ch_UID\",\"outputSet\":true}\n");
    EXPECT_THAT(second.calls(), ::testing::Contains("destroy 100"));
    EXPECT_EQ(second.lines("create").at(0)["description"]["subdevices"][0]["uid"], "BuiltInSpeakerDevice");

    const Json reply = Json::parse(second.out);
    // Both ids go from the reply to the command line, as a caller passes them. 101 is ours, so one
    // UID read is enough and no search follows.
    ToolRun restore = world.run({"restore", std::to_string(reply["originalOutputID"].get<unsigned>()),
                                 std::to_string(reply["deviceID"].get<unsigned>())});
    EXPECT_EQ(restore.out, kSuccess);
    EXPECT_EQ(restore.status, 0);
    EXPECT_THAT(restore.calls(), ElementsAreArray({"set 1 dOut 41", "get 101 uid ", "destroy 101"}));

    // Once the audio system has finished destroying it, nothing of ours is left.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // This restore serves as a probe: when nothing matches, its search reads the UID of each
    // device left, so the reads show what the list still holds.
    ToolRun after = world.run({"restore", "41"});
    std::vector<std::string> uidReads;
    for (const std::string& call : after.calls()) {
        // rfind with position 0 tests for a prefix only. The second condition drops the read of
        // the device list, which is a get as well.
        if (call.rfind("get", 0) == 0 && call.find("uid") != std::string::npos) uidReads.push_back(call);
    }
    EXPECT_THAT(uidReads, ElementsAreArray({"get 41 uid ", "get 47 uid ", "get 52 uid "}));
    EXPECT_TRUE(after.lines("destroy").empty());
    ASSERT_TRUE(after.world);
    EXPECT_EQ((*after.world)["defaultOutput"], 41);
}

}  // namespace
