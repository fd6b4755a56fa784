// The real-audio verdict's own logic, on a pretend Mac: stand-ins for
// uname, sw_vers, cmake, afplay, sudo and killall, for the HAL probe and for
// the tool, over a pretend audio system in a folder (tests/verdict/). What a
// real coreaudiod does is the verdict's to find out on a Mac; what is tested
// here is what it makes of the answers, and that it puts everything back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "support/tool_run.h"

using namespace testing_support;
using ::testing::HasSubstr;

namespace {

const std::string kSource = LOOPWIRE_SOURCE_DIR;
const std::string kStart = "LoopwireSpeakers2ch_UID";

// A copy of the verdict with the probe stand-in where the release preset
// builds hal-probe, and the pretend audio system's state.
struct PretendMac {
    TempDir root, state;

    PretendMac() {
        std::filesystem::create_directories(root.file("scripts/real-audio"));
        std::filesystem::create_directories(root.file("build-release"));
        std::filesystem::copy_file(kSource + "/scripts/real-audio/verdict.sh", root.file("scripts/real-audio/verdict.sh"));
        std::filesystem::copy_file(kSource + "/tests/verdict/hal-probe", root.file("build-release/hal-probe"));
        std::filesystem::copy_file(VERDICT_REPORT, root.file("build-release/verdict-report"));
        // BlackHole first: when an aggregate that is the default goes, the
        // default falls to BlackHole, and only the verdict puts it back.
        write("devices", "52 BlackHole2ch_UID 2\n41 " + kStart + " 2\n");
        write("default", kStart + "\n");
        write("system", kStart + "\n");
        // BlackHole hears afplay through the tool's aggregate and the stacked
        // one; the speakers' loopback hears it through every aggregate.
        write("heard-through", "BlackHole2ch_UID\ncom.ovra.audio\norg.loopwire.verdict.stacked1\n");
        write("speakers-heard-through",
              kStart + "\ncom.ovra.audio\norg.loopwire.verdict.stacked0\norg.loopwire.verdict.stacked1\n");
        // A non-stacked aggregate concatenates (the speakers on 1-2,
        // BlackHole on 3-4); a stacked one, the tool's included, mirrors
        // (both on 1-2).
        write("channels-to-speakers", "com.ovra.audio 1\ncom.ovra.audio 2\norg.loopwire.verdict.stacked0 1\n"
                                      "org.loopwire.verdict.stacked0 2\norg.loopwire.verdict.stacked1 1\n"
                                      "org.loopwire.verdict.stacked1 2\n");
        write("channels-to-blackhole", "com.ovra.audio 1\ncom.ovra.audio 2\norg.loopwire.verdict.stacked0 3\n"
                                       "org.loopwire.verdict.stacked0 4\norg.loopwire.verdict.stacked1 1\n"
                                       "org.loopwire.verdict.stacked1 2\n");
    }
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(state.file(name), std::ios::trunc) << text;
    }
    std::string read(const std::string& name) const { return readText(state.file(name)); }
    // The verdict as one process: the subshell becomes it (exec), so that a
    // signal sent to the background job reaches the verdict itself. Its
    // recordings and waits run at a tenth of their length, or at `scale`.
    double scale = 0.1;
    std::string command(const std::string& options = "", bool onAMac = true) const {
        return "(cd " + root.path() + " && export VERDICT_STATE=" + state.path() +
               (onAMac ? " && export PATH=" + kSource + "/tests/verdict/bin:$PATH" : "") +
               " && export GITHUB_STEP_SUMMARY=" + state.file("step-summary.md") + " && export VERDICT_TIME_SCALE=" + std::to_string(scale) +
               " && export VERDICT_SIM_TOOL=" + toolPath() +
               " && exec bash scripts/real-audio/verdict.sh --tool " + kSource + "/tests/verdict/loopwire --report " +
               root.file("report.json") + " " + options + " 2>&1)";
    }
    Json report() const { return Json::parse(readText(root.file("report.json"))); }
    void expectPutBack() const {
        EXPECT_EQ(read("default"), kStart + "\n");
        EXPECT_EQ(read("system"), kStart + "\n");
        EXPECT_THAT(read("devices"), ::testing::Not(HasSubstr("com.ovra.audio")));
        EXPECT_THAT(read("devices"), ::testing::Not(HasSubstr("org.loopwire.verdict.")));
    }
};

struct Outcome {
    const char* name;
    std::function<void(const PretendMac&)> arrange;
    int status;
    const char* verdict;
    std::string failure;  // a failure the report names, or ""
    std::string undecided = "";  // why it is undecided, in part
    double stacked0Peak = 0.0;  // what BlackHole heard through the aggregates made outside the tool
    double stacked1Peak = 0.5;
    std::string notUndecided = "";  // a reason it must not give
};

std::ostream& operator<<(std::ostream& out, const Outcome& c) { return out << c.name; }

class Verdict : public ::testing::TestWithParam<Outcome> {};

TEST_P(Verdict, JudgesTheToolAndPutsEverythingBack) {
    PretendMac mac;
    GetParam().arrange(mac);
    Output run = shell(mac.command("--restart-audio"));
    EXPECT_EQ(run.status, GetParam().status) << run.text;
    EXPECT_THAT(run.text, HasSubstr("put back: default output " + kStart));
    EXPECT_THAT(run.text, HasSubstr(std::string("loopwire verdict on macOS 15.0 (arm64): ") + GetParam().verdict));
    // The summary: printed, beside the report, and in the job's step summary.
    const std::string summary = readText(mac.root.file("report.md"));
    EXPECT_THAT(summary, HasSubstr("| measurement | BlackHole | speakers' loopback | channel map"));
    EXPECT_THAT(summary, HasSubstr(std::string("): **") + GetParam().verdict + "**"));
    EXPECT_THAT(run.text, HasSubstr(summary));
    EXPECT_EQ(mac.read("step-summary.md"), summary);
    EXPECT_TRUE(std::filesystem::exists(mac.root.file("report.measurements/route/create.json")));
    mac.expectPutBack();
    Json report = mac.report();
    EXPECT_EQ(report["verdict"], GetParam().verdict);
    EXPECT_EQ(report["macOS"], "15.0");
    EXPECT_EQ(report["devices"].size(), 2u);
    EXPECT_TRUE(report["checkMs"].is_number());
    EXPECT_TRUE(report["route"]["createMs"].is_number());
    if (!GetParam().failure.empty()) {
        ASSERT_FALSE(report["failures"].empty());
        EXPECT_THAT(report["failures"][0].get<std::string>(), HasSubstr(GetParam().failure));
    } else {
        EXPECT_TRUE(report["failures"].empty()) << report["failures"].dump();
    }
    // The experiment's two aggregates, and which of them BlackHole heard.
    ASSERT_EQ(report["experiments"].size(), 2u);
    EXPECT_EQ(report["experiments"][0]["stacked"], 0);
    EXPECT_EQ(report["experiments"][0]["tone"]["blackhole"]["peak"], GetParam().stacked0Peak);
    EXPECT_EQ(report["experiments"][1]["tone"]["blackhole"]["peak"], GetParam().stacked1Peak);
    EXPECT_EQ(report["undecided"].is_null(), std::string(GetParam().verdict) != "undecided");
    if (!GetParam().undecided.empty()) {
        EXPECT_THAT(report["undecided"].get<std::string>(), HasSubstr(GetParam().undecided));
    }
    if (!GetParam().notUndecided.empty()) {
        EXPECT_THAT(report["undecided"].get<std::string>(), ::testing::Not(HasSubstr(GetParam().notUndecided)));
    }
    EXPECT_EQ(report["experiments"][1]["subdevices"]["subdevices"], Json::array({kStart, "BlackHole2ch_UID"}));
    EXPECT_EQ(report["timings"]["rounds"], 5);
    EXPECT_EQ(report["restart"]["anyChanged"], true);
    EXPECT_EQ(report["restart"]["changed"][1], Json({{"uid", kStart}, {"before", 41}, {"after", 1041}}));
}

// The channel map: the probe's tone into each output channel of an
// aggregate, and which loopback heard it.
TEST(VerdictChannelMap, SaysWhichLoopbackHearsEachOutputChannel) {
    PretendMac mac;
    Output run = shell(mac.command());
    ASSERT_EQ(run.status, 0) << run.text;
    Json report = mac.report();
    std::vector<std::pair<bool, bool>> route, stacked;
    for (const Json& entry : report["route"]["tone"]["channelMap"]) {
        route.emplace_back(entry["heardOnBlackHole"], entry["heardOnRealOutput"]);
    }
    for (const Json& entry : report["experiments"][1]["tone"]["channelMap"]) {
        stacked.emplace_back(entry["heardOnBlackHole"], entry["heardOnRealOutput"]);
    }
    std::vector<std::pair<bool, bool>> sideBySide;
    for (const Json& entry : report["experiments"][0]["tone"]["channelMap"]) {
        sideBySide.emplace_back(entry["heardOnBlackHole"], entry["heardOnRealOutput"]);
    }
    using Heard = std::vector<std::pair<bool, bool>>;
    EXPECT_EQ(route, (Heard{{true, true}, {true, true}}));
    EXPECT_EQ(stacked, (Heard{{true, true}, {true, true}}));
    EXPECT_EQ(sideBySide, (Heard{{false, true}, {false, true}, {true, false}, {true, false}}));
    EXPECT_EQ(report["experiments"][0]["tone"]["channelMap"][2]["channel"], 3);
    const std::string summary = readText(mac.root.file("report.md"));
    EXPECT_THAT(summary, HasSubstr("| 1: speakers, 2: speakers, 3: BlackHole, 4: BlackHole | experiment |"));
    EXPECT_THAT(summary, HasSubstr("| 1: BlackHole and speakers, 2: BlackHole and speakers | kept |"));
    // Which layout the tool used, in the report and the summary.
    EXPECT_EQ(report["route"]["layout"], Json::parse(R"({"uid":"com.ovra.audio","stacked":1,"master":")" + kStart + "\"}"));
    EXPECT_THAT(summary, HasSubstr("The tool's aggregate: stacked 1 (every sub-device fed the same data), main sub-device " +
                                   kStart + ". BlackHole's input: mute off, volume 1.0."));
    EXPECT_EQ(report["blackholeInput"]["mute"], false);
}

// The real output counts as a loopback, its input recorded, only when it is
// a virtual device: a headset's inputs are its microphone.
TEST(VerdictLoopbacks, AHeadsetWithAMicrophoneIsNoLoopback) {
    PretendMac mac;
    mac.write("not-virtual", kStart + "\n");
    Output run = shell(mac.command());
    ASSERT_EQ(run.status, 0) << run.text;
    Json report = mac.report();
    EXPECT_EQ(report["route"]["tone"]["realOutputTransport"], "usb ");
    EXPECT_EQ(report["route"]["tone"]["realOutputIsALoopback"], false);
    EXPECT_TRUE(report["route"]["tone"]["realOutput"].is_null());
    EXPECT_FALSE(std::filesystem::exists(mac.root.file("report.measurements/route/tone.real.json")));
}

// With BlackHole 2ch and 16ch both there, the tool may take the other one:
// the verdict records the one the tool's reply names.
TEST(VerdictLoopbacks, RecordsTheBlackHoleThatCreateNamed) {
    PretendMac mac;
    mac.write("devices", "52 BlackHole2ch_UID 2\n53 BlackHole16ch_UID 16\n41 " + kStart + " 2\n");
    mac.write("tool-blackhole", "BlackHole16ch_UID");
    Output run = shell(mac.command());
    ASSERT_EQ(run.status, 0) << run.text;
    Json report = mac.report();
    EXPECT_EQ(report["route"]["tone"]["blackholeUID"], "BlackHole16ch_UID");
    EXPECT_EQ(report["route"]["tone"]["blackhole"]["uid"], "BlackHole16ch_UID");
    EXPECT_EQ(report["experiments"][1]["tone"]["blackhole"]["uid"], "BlackHole16ch_UID");
    EXPECT_EQ(report["control"]["toneStraightToBlackHole"]["uid"], "BlackHole2ch_UID");
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, Verdict,
    ::testing::Values(
        Outcome{"keeps_its_promise", [](const PretendMac&) {}, 0, "pass", ""},
        Outcome{"blackhole_silent_through_the_tools_aggregate",
                [](const PretendMac& mac) {
                    mac.write("heard-through", "BlackHole2ch_UID\norg.loopwire.verdict.stacked1\n");
                },
                1, "fail", "BlackHole stayed silent while the tone played through the tool's aggregate"},
        // No microphone permission: every recording is silence, so silence
        // through the aggregate proves nothing.
        Outcome{"nothing_heard_at_all", [](const PretendMac& mac) { mac.write("heard-through", ""); }, 2, "undecided", "",
                "silent even when the tone plays straight to it", 0.0, 0.0},
        Outcome{"speakers_silent_through_the_tools_aggregate",
                [](const PretendMac& mac) {
                    mac.write("speakers-heard-through", kStart + "\norg.loopwire.verdict.stacked1\n");
                },
                1, "fail", "the speakers' loopback stayed silent while the tone played through the tool's aggregate"},
        // Something else plays: every peak is suspect, so it never passes.
        Outcome{"blackhole_hears_something_while_nothing_plays",
                [](const PretendMac& mac) { mac.write("noise", ""); }, 2, "undecided", "", "another program is playing",
                0.5, 0.5},
        // The microphone prompt never answered: BlackHole's IOProc never runs.
        Outcome{"recording_blackhole_never_runs",
                [](const PretendMac& mac) { mac.write("never-runs", "BlackHole2ch_UID\n"); }, 2, "undecided", "",
                "recording BlackHole did not run", 0.0, 0.0},
        // Recordings that take a while to start are waited for before the
        // tone plays, so they hold all of it.
        Outcome{"recordings_slow_to_start", [](const PretendMac& mac) { mac.write("ready-after", "1.1"); }, 0, "pass",
                ""},
        // A muted BlackHole, or one at volume 0, hears nothing: that is the
        // reason, not the microphone permission.
        Outcome{"blackhole_muted",
                [](const PretendMac& mac) {
                    mac.write("heard-through", "");
                    mac.write("blackhole-controls", R"({"uid":"BlackHole2ch_UID","mute":true,"volume":1.0})");
                },
                2, "undecided", "", "BlackHole's input is muted", 0.0, 0.0, "microphone"},
        Outcome{"blackhole_at_volume_0",
                [](const PretendMac& mac) {
                    mac.write("heard-through", "");
                    mac.write("blackhole-controls", R"({"uid":"BlackHole2ch_UID","mute":false,"volume":0.0})");
                },
                2, "undecided", "", "BlackHole's input is at volume 0", 0.0, 0.0, "microphone"},
        // The default output becomes the aggregate a moment after create
        // answers, as on a Mac: it is read until it is.
        Outcome{"default_output_changes_after_create_answers",
                [](const PretendMac& mac) { mac.write("late-default", ""); }, 0, "pass", ""},
        Outcome{"restore_leaves_the_aggregate_the_default",
                [](const PretendMac& mac) { mac.write("broken-restore", ""); }, 1, "fail",
                "restore did not make " + kStart + " the default output again"}),
    [](const auto& info) { return std::string(info.param.name); });

// The route without a driver: a process tap heard in its own process, by
// another process while its creator lives, and after its creator ended.
struct TapCase {
    const char* name;
    const char* stateFile;  // what the pretend Mac is like: a file of its state, or ""
    const char* verdict;
    Json driverFree;        // the members of the report's driverFree that this case decides
    std::string summary;    // a line of the step summary
};

std::ostream& operator<<(std::ostream& out, const TapCase& c) { return out << c.name; }

class VerdictTap : public ::testing::TestWithParam<TapCase> {};

// Every member of `expected`, objects member by member, is in `actual`.
void expectHolds(const Json& actual, const Json& expected, const std::string& where) {
    if (!expected.is_object()) {
        EXPECT_EQ(actual, expected) << where;
        return;
    }
    for (const auto& item : expected.items()) {
        expectHolds(actual.is_object() ? actual.value(item.key(), Json()) : Json(), item.value(), where + "." + item.key());
    }
}

TEST_P(VerdictTap, AnswersTheFourQuestionsAndLeavesNoTap) {
    PretendMac mac;
    // "NAME" makes the state file NAME, empty; "NAME=TEXT" writes TEXT in it.
    const std::string state = GetParam().stateFile;
    if (!state.empty()) mac.write(state.substr(0, state.find('=')), state.find('=') == std::string::npos ? "" : state.substr(state.find('=') + 1));
    Output run = shell(mac.command());
    Json report = mac.report();
    EXPECT_EQ(report["verdict"], GetParam().verdict) << run.text;
    const Json& tap = report["driverFree"];
    expectHolds(tap, GetParam().driverFree, "driverFree");
    const std::string summary = readText(mac.root.file("report.md"));
    EXPECT_THAT(summary, HasSubstr(GetParam().summary));
    EXPECT_THAT(summary, HasSubstr(tap["meaning"].get<std::string>()));
    EXPECT_EQ(mac.read("step-summary.md"), summary);
    mac.expectPutBack();
    EXPECT_EQ(mac.read("taps"), "") << "a tap was left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Routes, VerdictTap,
    ::testing::Values(
        TapCase{"every_answer_heard", "", "pass",
                Json::parse(R"({"available":true,"ownProcess":{"heard":true},"otherProcessWhileAlive":{"heard":true},
                                "afterCreatorEnded":{"aggregateListed":true,"tapListed":true,"heard":true},
                                "description":{"exitStatus":0,"setTook":true,
                                  "toolsRelease":"right: a read hands over a reference, and the release gives it back"},
                                "aggregateReady":{"rounds":5,"withinToolsWait":true}})"),
                "| after its creator ended: heard by another process | yes |"},
        // What a read of 'tdsc' gives: the counts around the tool's release
        // are the same either way; what a read leaves held tells.
        TapCase{"a_description_read_that_hands_over_no_reference",
                R"(tap-description={"tapUUID":"T","read":{"status":0,"isTapDescription":true,"uuidMatches":true,
                   "sameObjectEachRead":true,"countAtRead":3,"readLeaves":0,"beforeRelease":2,"afterRelease":1,
                   "afterPool":-1},"set":{"status":0,"processes":[1234],"readBack":[]}})",
                "pass",
                Json::parse(R"({"description":{"setTook":false,"toolsRelease":"one too many: a read hands over no reference, so the release frees what the autorelease pool frees again"}})"),
                "| 'tdsc': retain count at the read; before / after the tool's CFRelease, once its pool is gone (less the "
                "probe's own); references one read leaves held | 3; 2 / 1, -1; 0 |"},
        // A release too many may end the probe; its tap is still removed.
        TapCase{"a_description_probe_ended_by_a_signal", "description-crashes", "pass",
                Json::parse(R"({"description":{"exitStatus":139,"setTook":false}})"),
                "| 'tdsc': the tool's CFRelease of what the read gives | the probe ended by signal 11"},
        TapCase{"an_aggregate_slower_to_be_ready_than_the_tool_waits", "aggregate-ready-ms=2400.0", "pass",
                Json::parse(R"({"aggregateReady":{"readyMs":{"max":2400.0},"toolWaitsMs":2000.0,"withinToolsWait":false}})"),
                "(ms, min / median / max of 5; the tool waits 2000) | 2.0 / 3.0 / 2400.0; 3.0 / 4.0 / 2400.0; 3.0 / 4.0 / "
                "2400.0 |"},
        TapCase{"taps_go_with_their_creator", "taps-die-with-creator", "pass",
                Json::parse(R"({"available":true,"otherProcessWhileAlive":{"heard":true},
                                "afterCreatorEnded":{"aggregateListed":false,"tapListed":false,"heard":null}})"),
                "| after its creator ended: the aggregate listed / the tap listed | no / no |"},
        TapCase{"a_tap_of_zeros_is_undecided", "tap-silent", "undecided",
                Json::parse(R"json({"available":true,"ownProcess":{"heard":false},
                                "systemAudioRecording":"not granted? (the tap's own process hears only silence)"})json"),
                "| the tap heard in its own process | no |"},
        TapCase{"an_older_macos_has_no_taps", "no-taps", "pass", Json::parse(R"({"available":false})"),
                "A route without a driver (a process tap): not available."},
        // A tap's aggregate that records more than the tap (a sub-device's
        // input beside it) may hear the tone through that input: no answer.
        TapCase{"an_aggregate_with_more_inputs_than_the_tap_is_undecided", "tap-aggregate-inputs=4", "undecided",
                Json::parse(R"({"available":true,"ownProcess":{"heard":null},"otherProcessWhileAlive":{"heard":null}})"),
                "| the tap heard in its own process | not measured |"}),
    [](const auto& info) { return std::string(info.param.name); });

// The tool's capture on the pretend Mac (the real tool on the simulated audio
// system, the tone playing all along): its start line, the tone in each
// stream, its rebuild across a change of the default output, and a new
// capture after kill -9 of another; questions that never fail the verdict.
TEST(VerdictCapture, MeasuresTheToolsStream) {
    PretendMac mac;
    // The tool's own runs keep real time, their clicks 60 to 300 ms in: a
    // fifth of the verdict's waits, not a tenth, lets every run hear them all.
    mac.scale = 0.2;
    mac.write("input", "BlackHole2ch_UID\n");
    Output run = shell(mac.command());
    Json report = mac.report();
    EXPECT_EQ(report["verdict"], "pass") << run.text;
    const Json& capture = report["capture"];
    ASSERT_TRUE(capture.is_object()) << run.text;
    EXPECT_EQ(capture["own"]["startLine"], Json::parse(R"({"sampleRate":48000,"channels":2,"format":"s16le"})"));
    EXPECT_EQ(capture["own"]["heard"], true);
    EXPECT_NEAR(capture["own"]["tone440"].get<double>(), -6.0, 0.5);
    EXPECT_EQ(capture["own"]["exitStatus"], 0);
    EXPECT_EQ(capture["own"]["events"].back(), "stopped");
    EXPECT_EQ(capture["again"]["heard"], true);
    EXPECT_LT(capture["again"]["startMs"].get<double>(), 2000);
    EXPECT_THAT(readText(mac.root.file("report.md")), HasSubstr("| capture: the tone heard in the tool's stream | yes |"));
    // The rate each stream says is the rate it carries.
    EXPECT_EQ(capture["rate16000"]["startLine"], Json::parse(R"({"sampleRate":16000,"channels":1,"format":"s16le"})"));
    EXPECT_EQ(capture["rate16000"]["peakHz"], 440);
    EXPECT_EQ(capture["rate48000"]["peakHz"], 440);
    EXPECT_THAT(readText(mac.root.file("report.md")),
                HasSubstr("| capture: the tone's frequency at 16000 / 48000 Hz out (a 440 Hz tone) | 440.0 / 440.0 |"));
    EXPECT_GE(capture["own"]["firstIOMs"].get<double>(), capture["own"]["startMs"].get<double>());
    EXPECT_EQ(capture["change"]["gapMs"], 0.0) << "the stand-in's tap follows the output";
    // The mic beside the system's sound, the speakers' loopback the input:
    // the stand-in's clicks land in both parts at once, and the default input
    // is put back.
    const Json mic = capture.value("mic", Json::object());
    ASSERT_TRUE(mic.contains("offsetMs")) << mic.dump();
    EXPECT_EQ(mic["startLine"],
              Json::parse(R"({"sampleRate":48000,"channels":2,"format":"s16le","layout":["system","mic"]})"));
    EXPECT_GE(mic["clicks"]["paired"].get<int>(), 1) << mic.dump();
    EXPECT_NEAR(mic["offsetMs"].get<double>(), 0.0, 1.0) << mic.dump();
    EXPECT_EQ(mic["tool"]["micDelayFrames"], 0) << "the simulated microphone reports no delays";
    EXPECT_EQ(mic["rawOffsetMs"], mic["offsetMs"]) << mic.dump();
    EXPECT_EQ(mic["lessAllThreeMs"], mic["offsetMs"]) << "the pretend devices say they have no delays";
    EXPECT_THAT(mic["whichSum"].get<std::string>(), HasSubstr("cannot be told"));
    EXPECT_THAT(readText(mac.root.file("report.md")),
                HasSubstr("| capture --mic: a click in the mic's part less in the system's (ms): in the stream / raw / "
                          "less the device and stream latency / less all three input delays | "));
    EXPECT_EQ(mac.read("input"), "BlackHole2ch_UID\n");
    // A capture leaves nothing: every tap and aggregate of the runs gone.
    Json world = Json::parse(mac.read("capture-world.json"));
    EXPECT_EQ(world.value("taps", Json::array()), Json::array());
}

// Which sum of the mic's delays brings a click to one place in both parts,
// from a Mac's capture --mic: where the click falls in the tool's stream,
// what the tool says it took off the mic's stamps (put back for the raw
// offset), and what the probe reads of the device's delays.
struct MicCase {
    const char* name;
    std::string latencies;   // what the probe reads of the device
    std::string capture;     // the tool's: "MIC_RATE MIC_DELAY_FRAMES OFFSET_FRAMES OUTPUT_DELAY_FRAMES"
    Json offsets;            // the report's offsets, in ms
    std::string whichSum;    // how it begins
    std::string summary;     // a line of the step summary
};

std::ostream& operator<<(std::ostream& out, const MicCase& c) { return out << c.name; }

class VerdictMicDelays : public ::testing::TestWithParam<MicCase> {};

TEST_P(VerdictMicDelays, SaysWhichSumBringsBothPartsTogether) {
    PretendMac mac;
    mac.write("latencies", GetParam().latencies);
    mac.write("mic-capture", GetParam().capture);
    Output run = shell(mac.command());
    Json report = mac.report();
    EXPECT_EQ(report["verdict"], "pass") << run.text;
    const Json mic = report["capture"].value("mic", Json());
    ASSERT_TRUE(mic.is_object()) << run.text;
    EXPECT_EQ(mic["clicks"], Json::parse(R"({"system":3,"mic":3,"paired":3})")) << mic.dump();
    for (const auto& item : GetParam().offsets.items()) EXPECT_EQ(mic[item.key()], item.value()) << item.key() << " " << mic.dump();
    EXPECT_EQ(mic["delays"], Json::parse(GetParam().latencies));
    EXPECT_EQ(mic["whichSum"].get<std::string>().rfind(GetParam().whichSum, 0), 0u) << mic["whichSum"];
    const std::string summary = readText(mac.root.file("report.md"));
    EXPECT_THAT(summary, HasSubstr(GetParam().summary));
    EXPECT_THAT(summary, HasSubstr("| capture --mic: the sum that brings both parts together | " + GetParam().whichSum));
}

// 6 ms of latency, 3 of safety offset and 4 of stream latency at 48 kHz,
// all of which the tool takes off.
const std::string kDelays48k =
    R"({"uid":"LoopwireSpeakers2ch_UID","rate":48000,"output":{"latency":0,"safetyOffset":0,"streamLatency":0},)"
    R"("input":{"latency":288,"safetyOffset":144,"streamLatency":192}})";

INSTANTIATE_TEST_SUITE_P(
    Sums, VerdictMicDelays,
    ::testing::Values(
        // The stamps are late by all three: the tool's sum meets.
        MicCase{"the_safety_offset_belongs", kDelays48k, "48000 624 0 0",
                Json::parse(R"({"offsetMs":0.0,"rawOffsetMs":13.0,"lessLatencyMs":3.0,"lessAllThreeMs":0.0,"outputDelayMs":0.0,
                                "tool":{"micDelayFrames":624,"micRate":48000,"micDelayMs":13.0,"outputDelayFrames":0}})"),
                "all three (latency, safety offset and stream latency) (within 0.00 ms)",
                "| capture --mic: a click in the mic's part less in the system's (ms): in the stream / raw / less the device "
                "and stream latency / less all three input delays | 0.0 / 13.0 / 3.0 / 0.0 |"},
        // Late by the latencies only: the tool's sum puts the mic 3 ms early.
        MicCase{"the_safety_offset_does_not_belong", kDelays48k, "48000 624 -144 0",
                Json::parse(R"({"offsetMs":-3.0,"rawOffsetMs":10.0,"lessLatencyMs":0.0,"lessAllThreeMs":-3.0})"),
                "the device and stream latency (within 0.00 ms)",
                "| capture --mic: the input's delays (frames at 48000 Hz): latency / safety offset / stream latency; the "
                "tool took off (frames at its mic's rate); the output's delays (ms) | 288 / 144 / 192; 624 at 48000 Hz; 0.0 |"},
        // A mic at 44.1 kHz, its frames counted at its rate, and a tap whose
        // stamps leave the output's 20 ms out: the mic's part is 20 ms late
        // even with every input delay taken off.
        MicCase{"the_taps_stamps_leave_the_outputs_delays_out",
                R"({"uid":"LoopwireSpeakers2ch_UID","rate":44100,"output":{"latency":441,"safetyOffset":441,"streamLatency":0},)"
                R"("input":{"latency":441,"safetyOffset":441,"streamLatency":0}})",
                "44100 882 960 882",
                Json::parse(R"({"offsetMs":20.0,"rawOffsetMs":40.0,"lessLatencyMs":30.0,"lessAllThreeMs":20.0,"outputDelayMs":20.0,
                                "tool":{"micDelayFrames":882,"micRate":44100,"micDelayMs":20.0,"outputDelayFrames":882}})"),
                "all three (latency, safety offset and stream latency), and the output's delays added to the system's "
                "part (within 0.00 ms)",
                "| 20.0 / 40.0 / 30.0 / 20.0 |"},
        // A device whose delays are too small to tell the sums apart.
        MicCase{"delays_too_small_to_tell_apart",
                R"({"uid":"LoopwireSpeakers2ch_UID","rate":48000,"output":{"latency":0,"safetyOffset":0,"streamLatency":0},)"
                R"("input":{"latency":48,"safetyOffset":0,"streamLatency":0}})",
                "48000 48 0 0", Json::parse(R"({"offsetMs":0.0,"rawOffsetMs":1.0,"lessLatencyMs":0.0,"lessAllThreeMs":0.0})"),
                "cannot be told", "| 0.0 / 1.0 / 0.0 / 0.0 |"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VerdictCapture, IsLeftOutWhereThereAreNoTaps) {
    PretendMac mac;
    mac.write("no-taps", "");
    Output run = shell(mac.command());
    EXPECT_EQ(mac.report()["capture"], Json()) << run.text;
}

// A tap that cannot be destroyed is the platform's answer, not a broken
// promise of the tool's: the verdict names it and is undecided.
TEST(VerdictTapLeftBehind, IsUndecidedNotAFailure) {
    PretendMac mac;
    mac.write("taps-stay", "");
    Output run = shell(mac.command());
    Json report = mac.report();
    EXPECT_EQ(report["verdict"], "undecided") << run.text;
    EXPECT_EQ(report["failures"], Json::array()) << run.text;
    EXPECT_THAT(report["undecided"].get<std::string>(), HasSubstr("left behind: the tap OWN-TAP-"));
    mac.expectPutBack();
}

TEST(VerdictRefuses, ToStartWhereItCannotJudge) {
    PretendMac offAMac;
    Output elsewhere = shell(offAMac.command("", false));
    EXPECT_EQ(elsewhere.status, 2);
    EXPECT_THAT(elsewhere.text, HasSubstr("run it on macOS"));
    EXPECT_EQ(std::count(elsewhere.text.begin(), elsewhere.text.end(), '\n'), 1) << elsewhere.text;

    PretendMac routing;  // an app is routing through loopwire right now
    routing.write("devices", "41 " + kStart + " 2\n52 BlackHole2ch_UID 2\n60 com.ovra.audio 0\n");
    Output busy = shell(routing.command());
    EXPECT_EQ(busy.status, 2);
    EXPECT_THAT(busy.text, HasSubstr("an aggregate com.ovra.audio exists already"));
    EXPECT_THAT(routing.read("devices"), HasSubstr("60 com.ovra.audio"));  // left alone
    EXPECT_FALSE(std::filesystem::exists(routing.root.file("report.json")));

    PretendMac noBlackHole;
    noBlackHole.write("devices", "41 " + kStart + " 2\n");
    Output missing = shell(noBlackHole.command());
    EXPECT_EQ(missing.status, 2);
    EXPECT_THAT(missing.text, HasSubstr("no BlackHole 2ch device"));
}

// Stopped while create holds the aggregate as the default output: the trap
// removes it and puts the default back before the verdict ends.
TEST(VerdictStopped, PutsEverythingBackOnItsWayOut) {
    PretendMac mac;
    mac.write("slow-create", "");
    Output run = shell(mac.command() + " & sleep 1.5; kill -TERM $!; wait $!");
    EXPECT_EQ(run.status, 143) << run.text;
    EXPECT_THAT(run.text, HasSubstr("put back: default output " + kStart));
    EXPECT_THAT(run.text, ::testing::Not(HasSubstr("stacked 0"))) << "it went on after the signal";
    mac.expectPutBack();
}

}  // namespace
