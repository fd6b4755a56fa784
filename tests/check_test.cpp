// check: bundles and the BlackHole device, reported without changing anything.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "audio/files.h"
#include "support/sim_fixture.h"
#include "support/worlds.h"

using namespace testing_support;
using namespace std::string_literals;
using ::testing::ElementsAreArray;

namespace {

// Runs the check command in simulated worlds and compares its single JSON line, exit status and
// exact sequence of audio and file queries with what each case expects. The helpers below build
// worlds and call lists, a CheckCase pairs them, and one parameterised test body judges them all.
// The separate tests after the table cover what a fixed call list can't: an unusable world, a run
// without a world file, and existence queries that reach the real disk.
const std::string kBundle2 = "/Library/Audio/Plug-Ins/HAL/BlackHole2ch.driver";
const std::string kBundle16 = "/Library/Audio/Plug-Ins/HAL/BlackHole16ch.driver";
// Output is compared as whole text, so key order and the final newline count. A bundle or a device
// is enough for installed to be true; the UID and name are filled in from a device alone.
const char kNothing[] = "{\"installed\":false,\"deviceUID\":\"\",\"deviceName\":\"\"}\n";
const char kBundleOnly[] = "{\"installed\":true,\"deviceUID\":\"\",\"deviceName\":\"\"}\n";
const char kBlackHole[] = "{\"installed\":true,\"deviceUID\":\"BlackHole2ch_UID\",\"deviceName\":\"BlackHole 2ch\"}\n";

// Its name lacks the marker, so a scan spends one name query on it and moves on.
const Json kSpeakers = dev(41, "Speakers", "Speakers");
const Json kBlackHoleDevice = dev(52, "BlackHole2ch_UID", "BlackHole 2ch");

// A world of these devices whose file-existence query knows only `files`.
Json worldOf(std::vector<Json> devices, std::vector<std::string> files = {}) {
    // The qualified name is needed because the local worldOf hides the library's. The files key is
    // written even when the list is empty: an empty list means no path exists, while a missing key
    // sends the query to the real disk.
    return testing_support::worldOf(41, std::move(devices), {{"files", files}});
}

// Takes the name before the UID, the reverse of dev. Both are Json rather than strings so that a
// case can pass null or raw UTF-16 units.
Json named(unsigned id, Json name, Json uid = "uid") { return dev(id, std::move(uid), std::move(name)); }

// The calls every check makes before its device scan.
std::vector<std::string> scanOf(std::vector<std::string> deviceCalls) {
    // Both paths are asked for even when the first exists, and the list is still read after its
    // size query fails, so scanOf({}) also fits the failing and not-running worlds.
    std::vector<std::string> calls = {"exists " + kBundle2, "exists " + kBundle16, "size 1 dev#", "get 1 dev#"};
    calls.insert(calls.end(), deviceCalls.begin(), deviceCalls.end());
    return calls;
}

struct CheckCase {
    const char* name;
    Json world;
    std::string out;
    std::vector<std::string> calls;
    // Cases that leave this out run plain check; one overrides it to show that extra words, even
    // an empty one, change nothing.
    std::vector<std::string> args = {"check"};
};

// Lets GoogleTest print a failing case by its name instead of dumping its bytes.
std::ostream& operator<<(std::ostream& out, const CheckCase& c) { return out << c.name; }

class Check : public ::testing::TestWithParam<CheckCase> {};

TEST_P(Check, ReportsBundlesAndDeviceAndChangesNothing) {
    World world(GetParam().world);
    const std::string before = world.readFile();
    ToolRun run = world.run(GetParam().args);
    EXPECT_EQ(run.out, GetParam().out);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    // Order and number must match exactly, so one extra query after a match fails the case.
    EXPECT_THAT(run.calls(), ElementsAreArray(GetParam().calls));
    EXPECT_EQ(run.live(), 0);
    EXPECT_EQ(world.readFile(), before);
    // Guards the expected text too: a wrongly escaped string typed into a case would match the
    // output yet not parse.
    EXPECT_TRUE(Json::accept(run.out)) << run.out;
}

// Both faulty devices carry the marker, so each gets as far as its UID query. The scan then goes
// on without asking their transport and settles on device 52.
Json withFaultyUIDs() {
    Json nullUID = named(50, "BlackHole 16ch", nullptr);
    Json failingUID = named(51, "BlackHole 64ch");
    failingUID["faults"] = {{"uid", "who?"}};
    return worldOf({kSpeakers, nullUID, failingUID, kBlackHoleDevice});
}

// Device 52 is in this world but must not be reported, as no device query follows the list.
Json notRunning() {
    Json world = worldOf({kSpeakers, kBlackHoleDevice});
    world["running"] = false;
    return world;
}

// The call lists spell out the scan: name first, UID only if the name contains BlackHole in that
// exact case, transport only if the UID is usable, then stop at the first device accepted. In
// first_of_two, device 41 is accepted, so 52 is never queried. In name_needs_escaping the marker
// comes only after an embedded NUL, since a quote splits the earlier Black and Hole; the s suffix
// keeps the text past that NUL. Each unpaired surrogate becomes one question mark, so 0xDC00, 0x78
// reads ?x.
INSTANTIATE_TEST_SUITE_P(
    Worlds, Check,
    ::testing::Values(
        CheckCase{"nothing", worldOf({kSpeakers}), kNothing, scanOf({"get 41 lnam"})},
        CheckCase{"bundle_2ch_only", worldOf({kSpeakers}, {kBundle2}), kBundleOnly, scanOf({"get 41 lnam"})},
        CheckCase{"bundle_16ch_only", worldOf({kSpeakers}, {kBundle16}), kBundleOnly, scanOf({"get 41 lnam"})},
        CheckCase{"both_bundles", worldOf({kSpeakers}, {kBundle2, kBundle16}), kBundleOnly, scanOf({"get 41 lnam"})},
        CheckCase{"device_without_bundle", worldOf({kSpeakers, kBlackHoleDevice}), kBlackHole,
                  scanOf({"get 41 lnam", "get 52 lnam", "get 52 uid ", "get 52 tran"})},
        CheckCase{"device_and_bundle", worldOf({kBlackHoleDevice}, {kBundle16}), kBlackHole,
                  scanOf({"get 52 lnam", "get 52 uid ", "get 52 tran"})},
        CheckCase{"arguments_after_check_ignored", worldOf({kSpeakers, kBlackHoleDevice}), kBlackHole,
                  scanOf({"get 41 lnam", "get 52 lnam", "get 52 uid ", "get 52 tran"}), {"check", "create", "--x", ""}},
        CheckCase{"null_and_failing_uid_passed_over", withFaultyUIDs(), kBlackHole,
                  scanOf({"get 41 lnam", "get 50 lnam", "get 50 uid ", "get 51 lnam", "get 51 uid ", "get 52 lnam",
                          "get 52 uid ", "get 52 tran"})},
        CheckCase{"lower_case_marker_only", worldOf({named(41, "blackhole 2ch"), named(42, "BLACKHOLE")}), kNothing,
                  scanOf({"get 41 lnam", "get 42 lnam"})},
        CheckCase{"marker_inside_a_name", worldOf({named(41, "My BlackHole Device", "mine")}),
                  "{\"installed\":true,\"deviceUID\":\"mine\",\"deviceName\":\"My BlackHole Device\"}\n",
                  scanOf({"get 41 lnam", "get 41 uid ", "get 41 tran"})},
        CheckCase{"first_of_two", worldOf({named(41, "BlackHole 16ch", "first"), kBlackHoleDevice}),
                  "{\"installed\":true,\"deviceUID\":\"first\",\"deviceName\":\"BlackHole 16ch\"}\n",
                  scanOf({"get 41 lnam", "get 41 uid ", "get 41 tran"})},
        CheckCase{"aggregate_uid_with_marker", worldOf({named(60, "Ovra BlackHole", "com.ovra.audio")}),
                  "{\"installed\":true,\"deviceUID\":\"com.ovra.audio\",\"deviceName\":\"Ovra BlackHole\"}\n",
                  scanOf({"get 60 lnam", "get 60 uid ", "get 60 tran"})},
        // BlackHole's setup guide has users build a Multi-Output Device,
        // often named after BlackHole: it is no BlackHole, whatever its name.
        CheckCase{"aggregate_named_blackhole_passed_over",
                  worldOf({with(aggregate(70, "~:AMS2_StackedOutput:0"), {{"name", "BlackHole + Speakers"}}),
                           kBlackHoleDevice}),
                  kBlackHole, scanOf({"get 70 lnam", "get 70 uid ", "get 70 tran", "get 52 lnam", "get 52 uid ", "get 52 tran"})},
        CheckCase{"automatic_aggregate_passed_over",
                  worldOf({with(named(70, "BlackHole Auto", "auto"), {{"transport", "fgrp"}}), kBlackHoleDevice}), kBlackHole,
                  scanOf({"get 70 lnam", "get 70 uid ", "get 70 tran", "get 52 lnam", "get 52 uid ", "get 52 tran"})},
        CheckCase{"unreadable_transport_taken_as_it_is",
                  worldOf({with(aggregate(70, "multi"), {{"name", "BlackHole + Speakers"}, {"faults", {{"transport", "who?"}}}}),
                           kBlackHoleDevice}),
                  "{\"installed\":true,\"deviceUID\":\"multi\",\"deviceName\":\"BlackHole + Speakers\"}\n",
                  scanOf({"get 70 lnam", "get 70 uid ", "get 70 tran"})},
        CheckCase{"device_list_fails", [] { Json w = worldOf({kBlackHoleDevice}); w["faults"] = {{"devicesSize", -50}}; return w; }(),
                  kNothing, scanOf({})},
        CheckCase{"name_needs_escaping",
                  worldOf({named(52, "Black\"Hole\\ \n\0 Caf\xC3\xA9 BlackHole"s, "a\"b\\c\t")}),
                  "{\"installed\":true,\"deviceUID\":\"a\\\"b\\\\c\\t\",\"deviceName\":\"Black\\\"Hole\\\\ \\n\\u0000 Caf\xC3\xA9 BlackHole\"}\n",
                  scanOf({"get 52 lnam", "get 52 uid ", "get 52 tran"})},
        CheckCase{"unpaired_surrogate_substituted",
                  worldOf({named(52, Json{{"utf16", {0x42, 0x6C, 0x61, 0x63, 0x6B, 0x48, 0x6F, 0x6C, 0x65, 0x20, 0xD83D}}},
                                 Json{{"utf16", {0xDC00, 0x78}}})}),
                  "{\"installed\":true,\"deviceUID\":\"?x\",\"deviceName\":\"BlackHole ?\"}\n",
                  scanOf({"get 52 lnam", "get 52 uid ", "get 52 tran"})},
        CheckCase{"audio_system_not_running", notRunning(), kNothing, scanOf({})}),
    [](const auto& info) { return std::string(info.param.name); });

// A world that cannot be used has no files list: the query asks the real
// file system, and the run says why on standard error.
TEST(CheckRuns, UnusableWorldAsksTheRealFileSystemAndSaysWhy) {
    // Valid JSON of the wrong kind. Standard output is not compared, because the answer depends on
    // the drivers installed on the machine running the test.
    World world(Json::array({"not", "a", "world"}));
    ToolRun run = world.run({"check"});
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(run.err, ::testing::HasSubstr("malformed: the world is not a JSON object"));
    EXPECT_THAT(run.calls(), ::testing::Contains("exists " + kBundle2));
    ASSERT_FALSE(run.trace.empty());
    EXPECT_EQ(run.trace.front()["op"], "error");
    // The status is the four characters of stop packed into 32 bits, 0x73746F70.
    for (const Json& line : run.lines("size")) EXPECT_EQ(line["status"], 1937010544);
}

TEST(CheckRuns, DemoWorldAnswersWithItsBlackHole) {
    World world(Json::object());
    RunOptions demo;
    // The World object is still needed to launch the tool, but its empty content plays no part.
    demo.useWorld = false;
    ToolRun run = world.run({"check"}, demo);
    EXPECT_EQ(run.out, kBlackHole);
    EXPECT_EQ(run.status, 0);
}

// Without a files list the query asks the real file system, where a driver
// bundle is a directory.
class RealFileSystem : public SimTest {};

TEST_F(RealFileSystem, DirectoryCountsAsPresent) {
    // Loads a world with an empty files list first, so the second load must also drop that list;
    // if it lingered, the directory made below would be reported as absent.
    load(worldOf({kSpeakers}));
    Json world = worldOf({kSpeakers});
    world.erase("files");
    load(world);
    const std::string bundle = dir.file("BlackHole2ch.driver");
    EXPECT_FALSE(fileExistsAtPath(bundle));
    std::filesystem::create_directory(bundle);
    EXPECT_TRUE(fileExistsAtPath(bundle));
    // The temporary stream closes at the end of the statement, leaving an empty file on disk
    // before the query.
    std::ofstream(dir.file("file")) << "";
    EXPECT_TRUE(fileExistsAtPath(dir.file("file")));
}

}  // namespace
