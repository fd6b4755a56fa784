// create: the real output chosen, an earlier aggregate replaced, the new one
// made and set as the default output.
#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/tool_run.h"
#include "support/worlds.h"

using namespace testing_support;
using ::testing::ElementsAreArray;

namespace {

// Runs the tool's create command against simulated worlds and checks its reply line, exit status,
// audio calls and the world file it leaves behind. A World holds the JSON world; run() starts the
// tool on it and returns a ToolRun with the output, the traced calls and, where present, the world
// afterwards. Parameterised suites cover the order of calls, the channel layout, the recovery from
// a stale aggregate and defaults that cannot play inside a new one. The single tests at the end of
// each group deal with timing, refused calls and several runs in a row on one World, where state
// carries over from run to run.
const Json kSpeakers = dev(41, "Speakers", "Speakers");
const Json kBlackHole = dev(52, "BlackHole2ch_UID", "BlackHole 2ch");

// Builds the reply as exact text, final newline included, so that field order and spacing are
// checked too. The uid goes in as given: a caller whose UID has quotes or backslashes must pass it
// already escaped, as blackhole_uid_needs_escaping does.
std::string success(unsigned id, unsigned original, const std::string& uid = "BlackHole2ch_UID", bool set = true) {
    return "{\"deviceID\":" + std::to_string(id) + ",\"originalOutputID\":" + std::to_string(original) +
           ",\"blackholeUID\":\"" + uid + "\",\"outputSet\":" + (set ? "true" : "false") + "}\n";
}

// Calls of findBlackHole over 41 Speakers, 52 BlackHole.
const std::vector<std::string> kFindBlackHole = {"size 1 dev#", "get 1 dev#", "get 41 lnam", "get 52 lnam",
                                                 "get 52 uid ", "get 52 tran"};
// Calls that take the default output 41 for the real output: its UID, its
// name and transport type (neither BlackHole nor an aggregate), its UID again.
const std::vector<std::string> kDefaultIsReal41 = {"get 41 uid ", "get 41 lnam", "get 41 tran", "get 41 uid "};

// Joins the parts in the order given. That order matters, because the result is compared call by
// call with the trace: a part moved here is a different expectation.
std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

struct CreateCase {
    const char* name;
    Json world;
    std::string out;
    int status;
    std::vector<std::string> calls;
    // False means that the file is not compared, not that it must have changed. True asks for a
    // file that is the same byte for byte after the run.
    bool worldUnchanged = false;
    // The whole command line after the tool's name; words_after_create_ignored adds more words to
    // show that they change nothing.
    std::vector<std::string> args = {"create"};
};

// GoogleTest prints a parameter through this operator, so a failure shows the case's name and not
// a dump of its bytes.
std::ostream& operator<<(std::ostream& out, const CreateCase& c) { return out << c.name; }

class Create : public ::testing::TestWithParam<CreateCase> {};

TEST_P(Create, AnswersAndCallsAsDescribed) {
    World world(GetParam().world);
    // Read before the run, since the tool writes its changes to this same file.
    const std::string before = world.readFile();
    ToolRun run = world.run(GetParam().args);
    EXPECT_EQ(run.out, GetParam().out);
    EXPECT_EQ(run.status, GetParam().status);
    EXPECT_EQ(run.err, "");
    // Compares the complete list in order: an extra read, a missing one or two swapped calls fail
    // the case, even when the reply is right.
    EXPECT_THAT(run.calls(), ElementsAreArray(GetParam().calls));
    // Checked on failing replies as well, so an early return that forgets to release something it
    // obtained is caught.
    EXPECT_EQ(run.live(), 0);
    if (GetParam().worldUnchanged) {
        EXPECT_EQ(world.readFile(), before);
    }
}

// Gives a list in which device after device fails a different test, so the calls show where each
// one drops out. 52 goes by its name, 60 and 62 by their UIDs, 61 for having no UID, 63 for having
// no name and 65 for having no output channels. 66 passes and becomes the original output; 41,
// listed last, is not asked at all.
Json passedOverInTurn() {
    Json nullUID = dev(61, nullptr, "Null UID");
    Json noName = dev(63, "NoName", nullptr);
    Json stale = aggregate(60);
    stale["faults"] = {{"subdevices", "who?"}};  // its own sub-devices unreadable: the list order decides
    return worldOf(60, {kBlackHole, stale, nullUID, dev(62, "com.ovra.audio.old", "Old"), noName,
                        dev(65, "Mic", "Mic", Json::array()), dev(66, "USB", "USB Speakers"), kSpeakers});
}

// The expected calls follow one pattern: read the default output, find BlackHole, settle the real
// output, scan the UIDs for an earlier aggregate, destroy it if there is one, create, set the
// default. A failure cuts the list short: without BlackHole it ends after the names, and a failed
// create is followed by no set. Statuses print as decimal numbers, so the fault "!dev", bytes 33,
// 100, 101 and 118 with the first one highest, appears as 33*16777216 + 100*65536 + 101*256 + 118
// = 560227702. A refused default output still exits with 0.
INSTANTIATE_TEST_SUITE_P(
    Worlds, Create,
    ::testing::Values(
        CreateCase{"plain_success", worldOf(41, {kSpeakers, kBlackHole}), success(100, 41), 0,
                   concat({{"get 1 dOut"}, kFindBlackHole, kDefaultIsReal41,
                           {"size 1 dev#", "get 1 dev#", "get 41 uid ", "get 52 uid "}, {"create", "set 1 dOut 100"}})},
        CreateCase{"words_after_create_ignored", worldOf(41, {kSpeakers, kBlackHole}), success(100, 41), 0,
                   concat({{"get 1 dOut"}, kFindBlackHole, kDefaultIsReal41,
                           {"size 1 dev#", "get 1 dev#", "get 41 uid ", "get 52 uid "}, {"create", "set 1 dOut 100"}}),
                   false, {"create", "restore", "41"}},
        CreateCase{"no_blackhole", worldOf(41, {kSpeakers, dev(52, "bh", "blackhole")}),
                   "{\"error\":\"BlackHole not found\"}\n", 1,
                   {"get 1 dOut", "size 1 dev#", "get 1 dev#", "get 41 lnam", "get 52 lnam"}, true},
        CreateCase{"no_blackhole_and_default_unreadable",
                   worldOf(41, {kSpeakers}, {{"faults", {{"defaultOutputGet", -50}}}}),
                   "{\"error\":\"BlackHole not found\"}\n", 1,
                   {"get 1 dOut", "size 1 dev#", "get 1 dev#", "get 41 lnam"}, true},
        CreateCase{"default_output_zero", worldOf(0, {kSpeakers, kBlackHole, aggregate(60)}),
                   "{\"error\":\"no default output\"}\n", 1,
                   {"get 1 dOut", "size 1 dev#", "get 1 dev#", "get 41 lnam", "get 52 lnam", "get 52 uid ",
                    "get 52 tran", "get 0 uid ", "get 0 uid "},
                   true},
        CreateCase{"default_output_without_uid", worldOf(41, {dev(41, nullptr, "Speakers"), kBlackHole, aggregate(60)}),
                   "{\"error\":\"no default output\"}\n", 1,
                   concat({{"get 1 dOut"}, kFindBlackHole, {"get 41 uid ", "get 41 uid "}}), true},
        CreateCase{"default_output_is_blackhole", worldOf(52, {kSpeakers, kBlackHole}), success(100, 52), 0,
                   concat({{"get 1 dOut"}, kFindBlackHole, {"get 52 uid ", "get 52 lnam"},
                           {"size 1 dev#", "get 1 dev#", "get 41 uid ", "get 41 lnam", "size 41 slay outp",
                            "get 41 slay outp", "get 41 tran", "get 41 uid "},
                           {"size 1 dev#", "get 1 dev#", "get 41 uid ", "get 52 uid "}, {"create", "set 1 dOut 100"}})},
        CreateCase{"default_is_earlier_aggregate", passedOverInTurn(), success(100, 66), 0,
                   {"get 1 dOut", "size 1 dev#", "get 1 dev#", "get 52 lnam", "get 52 uid ", "get 52 tran",
                    "get 60 uid ", "get 60 grup",
                    "size 1 dev#", "get 1 dev#",
                    "get 52 uid ", "get 52 lnam",
                    "get 60 uid ",
                    "get 61 uid ",
                    "get 62 uid ",
                    "get 63 uid ", "get 63 lnam",
                    "get 65 uid ", "get 65 lnam", "size 65 slay outp", "get 65 slay outp",
                    "get 66 uid ", "get 66 lnam", "size 66 slay outp", "get 66 slay outp", "get 66 tran",
                    "get 66 uid ",
                    "size 1 dev#", "get 1 dev#", "get 52 uid ", "get 60 uid ", "set 1 dOut 66", "destroy 60",
                    "create", "set 1 dOut 100"}},
        // Our stale aggregate is the default and no device can play in its
        // place: nothing is touched (an aggregate naming itself would not play).
        CreateCase{"nothing_else_qualifies", worldOf(60, {kBlackHole, aggregate(60), dev(65, "Mic", "Mic", Json::array())}),
                   "{\"error\":\"no default output\"}\n", 1,
                   {"get 1 dOut", "size 1 dev#", "get 1 dev#", "get 52 lnam", "get 52 uid ", "get 52 tran", "get 60 uid ",
                    "get 60 grup",
                    // its sub-devices in turn: "Speakers" is not listed, BlackHole does not qualify
                    "size 1 dev#", "get 1 dev#", "get 52 uid ", "get 60 uid ", "get 65 uid ",
                    "size 1 dev#", "get 1 dev#", "get 52 uid ", "get 52 lnam",
                    "size 1 dev#", "get 1 dev#", "get 52 uid ", "get 52 lnam", "get 60 uid ", "get 65 uid ",
                    "get 65 lnam", "size 65 slay outp", "get 65 slay outp"},
                   true},
        CreateCase{"create_fails_negative", worldOf(41, {kSpeakers, kBlackHole}, {{"faults", {{"create", -50}}}}),
                   "{\"error\":\"create failed (status -50)\"}\n", 1,
                   concat({{"get 1 dOut"}, kFindBlackHole, kDefaultIsReal41,
                           {"size 1 dev#", "get 1 dev#", "get 41 uid ", "get 52 uid "}, {"create"}}),
                   true},
        CreateCase{"create_fails_four_character_code",
                   worldOf(41, {kSpeakers, kBlackHole}, {{"faults", {{"create", "!dev"}}}}),
                   "{\"error\":\"create failed (status 560227702)\"}\n", 1,
                   concat({{"get 1 dOut"}, kFindBlackHole, kDefaultIsReal41,
                           {"size 1 dev#", "get 1 dev#", "get 41 uid ", "get 52 uid "}, {"create"}}),
                   true},
        CreateCase{"destroy_fails_so_the_uid_is_taken",
                   worldOf(41, {kSpeakers, kBlackHole, aggregate(60)}, {{"faults", {{"destroy", -50}}}}),
                   "{\"error\":\"create failed (status 1852797029)\"}\n", 1,
                   concat({{"get 1 dOut"}, kFindBlackHole, kDefaultIsReal41,
                           {"size 1 dev#", "get 1 dev#", "get 41 uid ", "get 52 uid ", "get 60 uid "},
                           {"destroy 60", "create"}}),
                   true},
        CreateCase{"default_output_refused", worldOf(41, {kSpeakers, kBlackHole}, {{"createLatencyMs", 60000}}),
                   success(100, 41, "BlackHole2ch_UID", false), 0,
                   concat({{"get 1 dOut"}, kFindBlackHole, kDefaultIsReal41,
                           {"size 1 dev#", "get 1 dev#", "get 41 uid ", "get 52 uid "}, {"create", "set 1 dOut 100"}})},
        CreateCase{"ids_above_2147483647",
                   [] { Json w = worldOf(3000000000u, {dev(3000000000u, "Speakers", "Speakers"), dev(4000000000u, "BH", "BlackHole 2ch")});
                        // The largest 32-bit unsigned value. The three IDs in this case are above
                        // the signed range, so a signed conversion anywhere would show up in the
                        // reply or the calls: 4294967295 would become -1 and 3000000000 would
                        // become -1294967296.
                        w["nextID"] = 4294967295u; return w; }(),
                   success(4294967295u, 3000000000u, "BH"), 0,
                   {"get 1 dOut", "size 1 dev#", "get 1 dev#", "get 3000000000 lnam", "get 4000000000 lnam",
                    "get 4000000000 uid ", "get 4000000000 tran", "get 3000000000 uid ", "get 3000000000 lnam",
                    "get 3000000000 tran", "get 3000000000 uid ", "size 1 dev#", "get 1 dev#",
                    "get 3000000000 uid ", "get 4000000000 uid ", "create", "set 1 dOut 4294967295"}},
        CreateCase{"blackhole_uid_needs_escaping", worldOf(41, {kSpeakers, dev(52, "Black\"Hole\\UID", "BlackHole 2ch")}),
                   success(100, 41, "Black\\\"Hole\\\\UID"), 0,
                   concat({{"get 1 dOut"}, kFindBlackHole, kDefaultIsReal41,
                           {"size 1 dev#", "get 1 dev#", "get 41 uid ", "get 52 uid "}, {"create", "set 1 dOut 100"}})}),
    [](const auto& info) { return std::string(info.param.name); });

// The aggregate mirrors its sub-devices: stacked, the real output its main
// sub-device (the clock), BlackHole following with drift compensation, so
// the new default plays what the real output plays, on as many channels.
struct LayoutCase {
    const char* name;
    // One channel count for each output buffer: {2, 6} is a device with two buffers and eight
    // channels in total. The same form is used for the aggregate's expected output.
    Json speakerOutput;
    Json aggregateOutput;
};

std::ostream& operator<<(std::ostream& out, const LayoutCase& c) { return out << c.name; }

class Layout : public ::testing::TestWithParam<LayoutCase> {};

// Checks both ends of the creation: the description handed to the audio system, and the device
// that the simulated system made from it.
TEST_P(Layout, MirrorsTheRealOutput) {
    World world(worldOf(41, {dev(41, "Speakers", "Speakers", GetParam().speakerOutput), kBlackHole}));
    ToolRun run = world.run({"create"});
    ASSERT_EQ(run.out, success(100, 41));
    std::vector<Json> creates = run.lines("create");
    // Must stop the test on failure, because the next check indexes the first element.
    ASSERT_EQ(creates.size(), 1u);
    // Comparing the dumped text fixes the order of the keys and the integer type of the flags as
    // well as the values. Drift compensation stands on BlackHole alone, since the main sub-device
    // is the clock that the other follows.
    EXPECT_EQ(creates[0]["description"].dump(),
              R"({"name":"Ovra Audio","uid":"com.ovra.audio","private":{"SInt64":0},"stacked":{"SInt64":1},)"
              R"("master":"Speakers","subdevices":[{"uid":"Speakers"},{"uid":"BlackHole2ch_UID","drift":{"SInt64":1}}]})");
    ASSERT_TRUE(run.world);
    // A new device is appended to the list, so the last entry is the one this run made.
    const Json& made = (*run.world)["devices"].back();
    EXPECT_EQ(made["id"], 100);
    EXPECT_EQ(made["uid"], "com.ovra.audio");
    EXPECT_EQ(made["output"], GetParam().aggregateOutput);
    EXPECT_EQ(made["aggregate"].dump(),
              R"({"private":0,"stacked":1,"master":"Speakers","subdevices":["Speakers","BlackHole2ch_UID"]})");
    EXPECT_EQ((*run.world)["defaultOutput"], 100);
}

// In the second case the aggregate has the speakers' eight channels, not those plus BlackHole's.
// The third shows that the division into buffers is kept too, and not merged into a single {8}.
INSTANTIATE_TEST_SUITE_P(Outputs, Layout,
                         ::testing::Values(LayoutCase{"stereo", {2}, {2}},
                                           LayoutCase{"eight_channels_not_ten", {8}, {8}},
                                           LayoutCase{"two_buffers", {2, 6}, {2, 6}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The reply needs its UIDs escaped, but the audio system compares UIDs as they are, so an escaped
// one in the description would name no device. Parsing the expected text undoes its JSON escapes,
// which leaves the raw characters on both sides.
TEST(CreateRuns, RawUIDsGoIntoTheDescription) {
    World world(worldOf(41, {dev(41, "Speak\"ers\\UID", "Speakers"), dev(52, "Black\"Hole\\UID", "BlackHole 2ch")}));
    ToolRun run = world.run({"create"});
    // at(0) throws if no create was traced, which fails the test cleanly where [0] would read past
    // the end of an empty vector.
    const Json description = run.lines("create").at(0)["description"];
    EXPECT_EQ(description["subdevices"],
              Json::parse(R"([{"uid":"Speak\"ers\\UID"},{"uid":"Black\"Hole\\UID","drift":{"SInt64":1}}])"));
    EXPECT_EQ(description["master"], "Speak\"ers\\UID");
}

TEST(CreateRuns, NoEarlierAggregateMeansNoDestroyAndNoPause) {
    World world(worldOf(41, {kSpeakers, kBlackHole}));
    ToolRun run = world.run({"create"});
    ASSERT_EQ(run.status, 0);
    EXPECT_TRUE(run.lines("destroy").empty());
    const Json create = run.lines("create").at(0);
    // Trace times are in microseconds. The limit of 150 ms lies below the 200 ms pause that
    // follows a destroy, so a run that paused needlessly cannot pass, while a slow start still has
    // some room.
    EXPECT_LT(create["t"].get<int64_t>(), 150000) << "create paused without destroying anything";
}

TEST(CreateRuns, PauseOfAtLeast200msBetweenDestroyAndCreate) {
    // 61 has a UID that merely begins like ours. For the destroy the UID must match exactly, so 61
    // survives; in the choice of the real output, a UID with such a beginning is enough to pass a
    // device over.
    World world(worldOf(41, {kSpeakers, aggregate(60), kBlackHole, aggregate(61, "com.ovra.audio.second")}));
    ToolRun run = world.run({"create"});
    ASSERT_EQ(run.out, success(100, 41));
    ASSERT_EQ(run.lines("destroy").size(), 1u);
    EXPECT_EQ(run.lines("destroy")[0]["id"], 60);
    // The difference of two times from the same trace, so the time the tool takes to start does
    // not count.
    const int64_t gap = run.lines("create").at(0)["t"].get<int64_t>() - run.lines("destroy")[0]["t"].get<int64_t>();
    EXPECT_GE(gap, 200000);
    // An upper limit as well, so that the pause cannot grow to a second unnoticed.
    EXPECT_LT(gap, 1000000);
    ASSERT_TRUE(run.world);
    std::vector<unsigned> ids;
    for (const Json& d : (*run.world)["devices"]) ids.push_back(d["id"]);
    EXPECT_THAT(ids, ElementsAreArray({41u, 52u, 61u, 100u}));  // 60 gone, 61 left alone
}

// Once the old aggregate is destroyed, a create that fails cannot undo it. What must hold is that
// the user is not left on the destroyed device, which is why the default is moved before the
// destroy.
TEST(CreateRuns, FailedCreateLeavesTheEarlierAggregateDestroyedAndTheDefaultAlone) {
    World world(worldOf(60, {kSpeakers, aggregate(60), kBlackHole}, {{"faults", {{"create", -50}}}}));
    ToolRun run = world.run({"create"});
    EXPECT_EQ(run.out, "{\"error\":\"create failed (status -50)\"}\n");
    EXPECT_EQ(run.status, 1);
    ASSERT_TRUE(run.world);
    // A destroyed device can stay in the file for a while, marked with this key, so the test looks
    // for the mark and not for a missing entry. Index 1 is the aggregate's place in the list
    // above.
    EXPECT_TRUE((*run.world)["devices"][1].contains("destroyedAtMs"));  // not brought back
    // The user's output, put back before the stale default was destroyed.
    EXPECT_EQ((*run.world)["defaultOutput"], 41);
    // Exactly one set: the move to the user's output before the destroy. The second one, to the
    // new aggregate, comes after a successful create and so is not reached here.
    ASSERT_EQ(run.lines("set").size(), 1u);
    EXPECT_EQ(run.lines("set")[0]["value"], 41);
}

// A caller died with the aggregate the default; the audio system is slow to
// let go of it, so the next create fails. The user must stay on their own
// output (the headphones, listed after the speakers), and the create after
// that must take them, not the first device that plays, for the real output.
TEST(CreateRuns, SlowDestroyOfTheStaleDefaultLeavesTheUserOnTheirOutput) {
    Json stale = aggregate(80);
    stale["aggregate"]["subdevices"] = {"Headphones", "BlackHole2ch_UID"};
    // The old aggregate keeps its UID for 600 ms after the destroy, longer than the tool's pause,
    // so the first create finds the UID taken. The speakers stand before the headphones, so a
    // choice by list order would give 41; an answer of 70 can only come from the stale aggregate's
    // sub-devices.
    World world(worldOf(80, {dev(41, "BuiltInSpeakerDevice", "Built-in Speakers"), kBlackHole,
                             dev(70, "Headphones", "Headphones"), stale},
                        {{"destroyLatencyMs", 600}}));
    ToolRun first = world.run({"create"});
    EXPECT_EQ(first.out, "{\"error\":\"create failed (status 1852797029)\"}\n");
    EXPECT_EQ(first.status, 1);
    std::vector<std::string> calls = first.calls();
    auto set = std::find(calls.begin(), calls.end(), "set 1 dOut 70");
    // This also fails if the set never happened: find then returns end(), which is not less than
    // any position in the list.
    EXPECT_LT(set, std::find(calls.begin(), calls.end(), "destroy 80")) << "the default set after the destroy";
    ASSERT_TRUE(first.world);
    EXPECT_EQ((*first.world)["defaultOutput"], 70);

    ToolRun next;
    // Tries again until the old aggregate has been let go. The limit of ten keeps a fault from
    // looping forever; the last reply is then shown by the check below.
    for (int attempt = 0; attempt < 10 && next.status != 0; ++attempt) next = world.run({"create"});
    // The ID is still 100, as a failed create uses up none. 70 is now simply the default output,
    // put there by the first run.
    EXPECT_EQ(next.out, success(100, 70));
    ASSERT_TRUE(next.world);
    EXPECT_EQ((*next.world)["devices"].back()["aggregate"]["master"], "Headphones");
}

// The default output already is the user's device: create sets nothing
// before the destroy of an aggregate that is not the default.
TEST(CreateRuns, SetsTheDefaultOnlyOnceWhenTheStaleAggregateIsNotTheDefault) {
    World world(worldOf(41, {kSpeakers, kBlackHole, aggregate(60)}));
    ToolRun run = world.run({"create"});
    ASSERT_EQ(run.out, success(100, 41));
    // The single set comes after the create and names the new aggregate; with 41 already the
    // default there is nothing to move away from first.
    ASSERT_EQ(run.lines("set").size(), 1u);
    EXPECT_EQ(run.lines("set")[0]["value"], 100);
}

// A refused default is not an error: the exit status is 0 and outputSet is false. The new device
// is kept and its ID reported, so the caller can still hand it to restore.
TEST(CreateRuns, RefusedDefaultOutputKeepsTheNewDevice) {
    World world(worldOf(41, {kSpeakers, kBlackHole}, {{"faults", {{"defaultOutputSet", -50}}}}));
    ToolRun run = world.run({"create"});
    EXPECT_EQ(run.out, success(100, 41, "BlackHole2ch_UID", false));
    EXPECT_EQ(run.status, 0);
    ASSERT_TRUE(run.world);
    EXPECT_EQ((*run.world)["devices"].back()["id"], 100);
    EXPECT_EQ((*run.world)["defaultOutput"], 41);
}

// The default output is a stale aggregate of ours, left when its caller died
// before restore. The user's own output is its first sub-device that is
// listed and qualifies; the list order decides only when none does.
struct StaleCase {
    const char* name;
    // UIDs in the order the stale aggregate lists them; the order decides which one is taken when
    // several qualify.
    Json subdevices;
    // The device ID expected as originalOutputID: 70 when a sub-device was taken, 41 when the
    // choice fell back to the device list.
    unsigned original;
    // Null means that the aggregate gets no faults entry. In the case that sets it, the doubled
    // braces matter: the JSON library turns a list of pairs that start with a string into an
    // object.
    Json faults = Json();
};

std::ostream& operator<<(std::ostream& out, const StaleCase& c) { return out << c.name; }

class StaleAggregate : public ::testing::TestWithParam<StaleCase> {};

// The aggregate under test is the default output, and the reply must name a device the user had,
// not 80 itself. The device list holds one entry for each reason to pass a sub-device over: no
// output channels (47), BlackHole, and a UID of our own kind (90).
TEST_P(StaleAggregate, GivesBackTheOutputTheUserHad) {
    Json stale = aggregate(80);
    stale["aggregate"]["subdevices"] = GetParam().subdevices;
    if (!GetParam().faults.is_null()) stale["faults"] = GetParam().faults;
    // The built-in speakers come first in the list; the user had the headphones.
    World world(worldOf(80, {dev(41, "BuiltInSpeakerDevice", "Built-in Speakers"), kBlackHole,
                             dev(47, "Mic", "Built-in Microphone", Json::array()),
                             dev(70, "Headphones", "Headphones"), stale,
                             dev(90, "com.ovra.audio.old", "Old Ovra Audio")}));
    ToolRun run = world.run({"create"});
    EXPECT_EQ(run.out, success(100, GetParam().original));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    int grupReads = 0;
    // Adds 1 for each matching call, as true converts to 1.
    for (const std::string& call : run.calls()) grupReads += call == "get 80 grup";
    // One read must do, even when none of the sub-devices qualifies and the list has to decide.
    EXPECT_EQ(grupReads, 1);
    EXPECT_EQ(run.live(), 0) << "the sub-device list is released once";
    ASSERT_TRUE(run.world);
    EXPECT_EQ((*run.world)["defaultOutput"], 100);
    // The reply and the device built must agree: the reported original is also the first
    // sub-device. For a user's own aggregate the two differ, as the UnplayableDefault cases show.
    EXPECT_EQ((*run.world)["devices"].back()["aggregate"]["subdevices"][0],
              GetParam().original == 70 ? "Headphones" : "BuiltInSpeakerDevice");
}

// In the second case "Gone" is not a listed device, "Mic" has no output channels, and "Headphones"
// is the first to pass, which gives 70. Where none passes, the list is searched from its start and
// 41 comes first, although the user had something else.
INSTANTIATE_TEST_SUITE_P(
    Worlds, StaleAggregate,
    ::testing::Values(
        StaleCase{"its_first_sub_device", {"Headphones", "BlackHole2ch_UID"}, 70},
        StaleCase{"the_first_that_qualifies_in_order", {"Gone", "Mic", "Headphones", "BlackHole2ch_UID"}, 70},
        StaleCase{"gone_falls_back_to_the_list", {"Gone", "BlackHole2ch_UID"}, 41},
        StaleCase{"blackhole_falls_back_to_the_list", {"BlackHole2ch_UID"}, 41},
        StaleCase{"no_output_channels_falls_back_to_the_list", {"Mic", "BlackHole2ch_UID"}, 41},
        StaleCase{"another_aggregate_of_ours_falls_back_to_the_list", {"com.ovra.audio.old", "BlackHole2ch_UID"}, 41},
        StaleCase{"empty_list_falls_back_to_the_list", Json::array(), 41},
        StaleCase{"unreadable_list_falls_back_to_the_list", {"Headphones", "BlackHole2ch_UID"}, 41,
                  {{"subdevices", "who?"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// An aggregate of ours that is not the default says nothing about the present output, so its
// sub-devices must not be read. The reads are recognised by "grup" in the call.
TEST(CreateRuns, ReadsTheSubDevicesOnlyOfAStaleAggregate) {
    World world(worldOf(41, {kSpeakers, kBlackHole, aggregate(60)}));
    ToolRun run = world.run({"create"});
    ASSERT_EQ(run.out, success(100, 41));
    for (const std::string& call : run.calls()) EXPECT_EQ(call.find("grup"), std::string::npos) << call;
}

// Default outputs that cannot play inside ours: BlackHole itself, the user's
// own aggregate or Multi-Output Device. The aggregate is built on the device
// that plays behind them, or not at all; restore gives back what the user had.
struct UnplayableCase {
    const char* name;
    Json world;
    std::string out;
    std::string subdevices;  // the description's sub-devices, or "" when nothing is created
};

std::ostream& operator<<(std::ostream& out, const UnplayableCase& c) { return out << c.name; }

class UnplayableDefault : public ::testing::TestWithParam<UnplayableCase> {};

// Separates two things that are usually one device: the original output in the reply, which
// restore needs, and the first sub-device, which has to be able to play.
TEST_P(UnplayableDefault, BuildsOnTheDeviceThatPlays) {
    World world(GetParam().world);
    const std::string before = world.readFile();
    ToolRun run = world.run({"create"});
    EXPECT_EQ(run.out, GetParam().out);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.live(), 0);
    std::vector<Json> creates = run.lines("create");
    // An empty string marks the cases where no route can be built. The unchanged file also shows
    // that the route is settled before anything is destroyed: a stale aggregate of ours is still
    // there afterwards.
    if (GetParam().subdevices.empty()) {
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(creates.empty());
        EXPECT_EQ(world.readFile(), before) << "a create that cannot build a route touches nothing";
        return;
    }
    EXPECT_EQ(run.status, 0);
    ASSERT_EQ(creates.size(), 1u);
    const Json& description = creates[0]["description"];
    EXPECT_EQ(description["subdevices"].dump(), GetParam().subdevices);
    // The clock must be the device that plays, whichever one was chosen.
    EXPECT_EQ(description["master"], description["subdevices"][0]["uid"]);
}

// The user's Multi-Output Device of BuiltInSpeakerDevice and BlackHole.
Json multiOutput(const std::string& transport = "") {
    // Starts from the same helper as our own aggregates but with a foreign UID, so create treats
    // it as the user's device: it is neither destroyed nor replaced by a sub-device in the reply.
    Json d = aggregate(70, "~:AMS2_StackedOutput:0");
    d["name"] = "Multi-Output Device";
    // Headphones come first, so they are what create should build on, provided that the world
    // lists them; a world without them forces the fallback.
    d["aggregate"]["subdevices"] = {"Headphones", "BlackHole2ch_UID"};
    // Without an argument the device keeps whatever transport type the helper gave it.
    if (!transport.empty()) d["transport"] = transport;
    return d;
}

// ID 71, unlike the 70 of the Multi-Output Device, so a reply that named the sub-device instead of
// the user's default would be noticed.
const Json kHeadphones = dev(71, "Headphones", "Headphones");
const std::string kOnSpeakers = R"([{"uid":"Speakers"},{"uid":"BlackHole2ch_UID","drift":{"SInt64":1}}])";
const std::string kOnHeadphones = R"([{"uid":"Headphones"},{"uid":"BlackHole2ch_UID","drift":{"SInt64":1}}])";

// With multi_output_default the reply says 70 while the new aggregate is built on Headphones, so
// restore can give the whole Multi-Output Device back. When Headphones are not listed, the search
// goes on to Speakers. The aggregate named "BlackHole + Speakers" stands first in its list, yet 52
// must be the BlackHole found: the name matches, but the transport type rules the aggregate out.
INSTANTIATE_TEST_SUITE_P(
    Worlds, UnplayableDefault,
    ::testing::Values(
        UnplayableCase{"blackhole_default_speakers_listed", worldOf(52, {kBlackHole, kSpeakers}), success(100, 52), kOnSpeakers},
        UnplayableCase{"blackhole_16ch_default_while_the_record_is_2ch",
                       worldOf(53, {kBlackHole, dev(53, "BlackHole16ch_UID", "BlackHole 16ch"), kSpeakers}),
                       success(100, 53), kOnSpeakers},
        UnplayableCase{"blackhole_default_and_nothing_else", worldOf(52, {kBlackHole}),
                       "{\"error\":\"no default output\"}\n", ""},
        UnplayableCase{"multi_output_default", worldOf(70, {kSpeakers, kBlackHole, kHeadphones, multiOutput()}),
                       success(100, 70), kOnHeadphones},
        UnplayableCase{"automatic_aggregate_default",
                       worldOf(70, {kSpeakers, kBlackHole, kHeadphones, multiOutput("fgrp")}), success(100, 70),
                       kOnHeadphones},
        UnplayableCase{"multi_output_of_nothing_that_plays_falls_back_to_the_list",
                       worldOf(70, {multiOutput(), kBlackHole, kSpeakers}), success(100, 70), kOnSpeakers},
        UnplayableCase{"stale_aggregate_of_ours_and_nothing_else", worldOf(60, {kBlackHole, aggregate(60)}),
                       "{\"error\":\"no default output\"}\n", ""},
        UnplayableCase{"aggregate_named_blackhole_listed_first",
                       worldOf(41, {with(multiOutput(), {{"name", "BlackHole + Speakers"}}), kSpeakers, kBlackHole}),
                       success(100, 41), kOnSpeakers},
        // A transport type that cannot be read is taken as it was before
        // transport types were read: as the device itself.
        UnplayableCase{"unreadable_transport_taken_as_it_is",
                       worldOf(70, {kSpeakers, kBlackHole, kHeadphones, with(multiOutput(), {{"faults", {{"transport", "who?"}}}})}),
                       success(100, 70),
                       R"([{"uid":"~:AMS2_StackedOutput:0"},{"uid":"BlackHole2ch_UID","drift":{"SInt64":1}}])"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CreateRuns, GivesTheUsersMultiOutputDeviceBackAndNeverDestroysIt) {
    // With no destroy latency a destroyed device leaves the list at once, so the list after
    // restore can be compared entry by entry.
    World world(worldOf(70, {kSpeakers, kBlackHole, kHeadphones, multiOutput()}, {{"destroyLatencyMs", 0}}));
    ToolRun created = world.run({"create"});
    ASSERT_EQ(created.out, success(100, 70));
    // The operands are the two IDs from the create reply, original output first, then the
    // aggregate to remove.
    ASSERT_EQ(world.run({"restore", "70", "100"}).out, "{\"success\":true}\n");
    Json after = Json::parse(world.readFile());
    EXPECT_EQ(after["defaultOutput"], 70);
    std::vector<std::string> uids;
    for (const Json& d : after["devices"]) uids.push_back(d["uid"]);
    EXPECT_THAT(uids, ElementsAreArray({"Speakers", "BlackHole2ch_UID", "Headphones", "~:AMS2_StackedOutput:0"}));
    // Index 3 is the user's device, as the comparison above has just confirmed. Its presence alone
    // would not be enough, because a destroyed device can remain listed with this mark.
    EXPECT_FALSE(after["devices"][3].contains("destroyedAtMs"));
}

TEST(CreateRuns, RecoversTheUsersOutputAfterACallerDied) {
    // create, then (the caller gone) create again and restore with its reply.
    World world(worldOf(70, {dev(41, "BuiltInSpeakerDevice", "Built-in Speakers"), kBlackHole,
                             dev(70, "Headphones", "Headphones")}, {{"destroyLatencyMs", 0}}));
    ASSERT_EQ(world.run({"create"}).out, success(100, 70));
    ToolRun again = world.run({"create"});
    // The first create used ID 100, so the second gets 101. The default at that point was the
    // abandoned aggregate 100, and 70 was recovered from its first sub-device, not from the list,
    // where 41 comes first.
    ASSERT_EQ(again.out, success(101, 70));
    ASSERT_EQ(world.run({"restore", "70", "101"}).out, "{\"success\":true}\n");
    Json after = Json::parse(world.readFile());
    EXPECT_EQ(after["defaultOutput"], 70);
    // Neither the abandoned aggregate nor its replacement may remain: the second create destroyed
    // the one, restore the other.
    for (const Json& d : after["devices"]) EXPECT_NE(d["uid"], "com.ovra.audio");
}

}  // namespace
