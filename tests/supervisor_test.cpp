// capture's supervisor, rule by rule, with no source: each rule is handed
// what one turn of the main loop would see, and what it decides is checked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/capture/supervisor.h"

namespace {

constexpr uint64_t kSecond = 1000 * kMs;

// Stop: errors win over stops, and stops rank among themselves.
TEST(SupervisorStop, ErrorsWinThenStdoutDurationSignalStdin) {
    struct Case {
        StopSigns signs;
        std::string reason, error;
    };
    StopSigns all;
    all.stdinEnded = all.signalled = all.durationReached = all.stdoutClosed = true;
    StopSigns full = all;
    full.wavFull = true;
    StopSigns failed = all;
    failed.writeFailure = "cannot write x.wav";
    StopSigns noStdout = all;
    noStdout.stdoutClosed = false;
    StopSigns signalAndStdin;
    signalAndStdin.signalled = signalAndStdin.stdinEnded = true;
    StopSigns stdinAlone;
    stdinAlone.stdinEnded = true;
    const std::vector<Case> cases = {{full, "", "the WAV file is full"},  {failed, "", "cannot write x.wav"},
                                     {all, "stdout", ""},                 {noStdout, "duration", ""},
                                     {signalAndStdin, "signal", ""},      {stdinAlone, "stdin", ""}};
    for (const Case& c : cases) {
        const std::optional<Stop> stop = stopRule(c.signs);
        ASSERT_TRUE(stop.has_value());
        EXPECT_EQ(stop->reason, c.reason);
        EXPECT_EQ(stop->error, c.error);
    }
    EXPECT_FALSE(stopRule(StopSigns{}).has_value());
}

// A stall: a second of audio without a buffer (three for a new build's
// first), or ten buffers, and a fifth of a second of the wall clock too.
TEST(SupervisorStall, NeedsBothClocksAndGivesAFirstBufferLonger) {
    const auto t0 = WallClock::now();
    const auto later = t0 + std::chrono::milliseconds(300);
    StallWatch watch;
    watchBuilt(watch, 0, 0, t0);
    // No buffer yet: three seconds of grace.
    EXPECT_FALSE(isStalled(watch, {0, 0, 0}, 2 * kSecond, later));
    EXPECT_TRUE(isStalled(watch, {0, 0, 0}, 3 * kSecond + 1, later));
    // Buffers came: a second after the last one.
    EXPECT_FALSE(isStalled(watch, {5, 4 * kSecond, 10 * kMs}, 4 * kSecond + kSecond / 2, later));
    EXPECT_FALSE(isStalled(watch, {5, 4 * kSecond, 10 * kMs}, 5 * kSecond + 1, later))
        << "the calls changed at this turn: the wall clock starts again";
    EXPECT_TRUE(isStalled(watch, {5, 4 * kSecond, 10 * kMs}, 5 * kSecond + 1, later + std::chrono::milliseconds(200)));
    // Long buffers: ten of them.
    EXPECT_FALSE(isStalled(watch, {5, 4 * kSecond, 300 * kMs}, 6 * kSecond, later + std::chrono::milliseconds(200)));
    // The audio clock ran, the wall clock did not: a busy machine, no stall.
    StallWatch fast;
    watchBuilt(fast, 0, 0, t0);
    EXPECT_FALSE(isStalled(fast, {0, 0, 0}, 60 * kSecond, t0 + std::chrono::milliseconds(100)));
}

// A tap gone deaf: zeros that began about the switch, for two seconds,
// while something plays; said once, and the switch forgotten after.
TEST(SupervisorDeaf, ZerosAfterASwitchWhileSomethingPlays) {
    const uint64_t at = 10 * kSecond;
    struct Case {
        const char* name;
        Zeros zeros;
        bool plays, deaf;
    };
    const std::vector<Case> cases = {
        {"zeros from the switch on, playing", {true, at + 200 * kMs, 480000, 2 * kSecond}, true, true},
        {"nothing plays", {true, at + 200 * kMs, 480000, 2 * kSecond}, false, false},
        {"not yet two seconds", {true, at, 480000, kSecond}, true, false},
        {"zeros long before the switch", {true, at - 5 * kSecond, 0, 7 * kSecond}, true, false},
        {"sound", {false, 0, 0, 0}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeafWatch watch;
        outputChanged(watch, at);
        EXPECT_EQ(wentDeaf(watch, c.zeros, at + 2500 * kMs, [&] { return c.plays; }), c.deaf);
        if (c.deaf) {
            EXPECT_FALSE(wentDeaf(watch, c.zeros, at + 2600 * kMs, [] { return true; })) << "said twice";
        }
    }
    DeafWatch watch;
    outputChanged(watch, at);
    EXPECT_FALSE(wentDeaf(watch, {false, 0, 0, 0}, at + 4 * kSecond, [] { return true; }));
    EXPECT_EQ(watch.outputChangedAt, 0u) << "a switch long past is forgotten";
    EXPECT_FALSE(wentDeaf(watch, {true, at + 200 * kMs, 480000, 2 * kSecond}, at + 4 * kSecond, [] { return true; }));
}

// Silence: once a run of three seconds of zeros, while something plays, and
// not while the source is being built again.
TEST(SupervisorSilence, SaidOnceARunWhileSomethingPlays) {
    SilenceWatch watch;
    const Zeros short_{true, 0, 0, 2 * kSecond}, long_{true, 0, 0, 3 * kSecond}, sound{};
    auto plays = [] { return true; };
    EXPECT_FALSE(saySilent(watch, short_, false, plays));
    EXPECT_FALSE(saySilent(watch, long_, true, plays)) << "while down";
    EXPECT_TRUE(saySilent(watch, long_, false, plays));
    EXPECT_FALSE(saySilent(watch, long_, false, plays)) << "said twice";
    EXPECT_FALSE(saySilent(watch, sound, false, plays));
    EXPECT_TRUE(saySilent(watch, long_, false, plays)) << "a new run of zeros";
    SilenceWatch quiet;
    EXPECT_FALSE(saySilent(quiet, long_, false, [] { return false; })) << "nothing plays";
    EXPECT_FALSE(saySilent(quiet, long_, false, plays)) << "that run was judged";
}

// One outage, one rebuild: signs settle, the strongest names it; retries
// back off from 100 ms to 5 s; after 30 s it gives up.
TEST(SupervisorOutage, SettlesBacksOffAndGivesUp) {
    Outage outage;
    EXPECT_EQ(outageStep(outage, 0), OutageStep::none);
    sign(outage, Rebuild::stalled, 1 * kSecond);
    sign(outage, Rebuild::defaultOutput, 1 * kSecond + 50 * kMs);
    EXPECT_EQ(outageStep(outage, 1 * kSecond + 99 * kMs), OutageStep::none) << "the signs are still settling";
    uint64_t now = 1 * kSecond + 100 * kMs;
    EXPECT_EQ(outageStep(outage, now), OutageStep::tearDownAndBuild);
    EXPECT_EQ(outage.reason, Rebuild::stalled) << "the strongest sign names it";
    sign(outage, Rebuild::serviceRestarted, now);
    EXPECT_EQ(outage.reason, Rebuild::stalled) << "no sign counts while down";
    std::vector<uint64_t> waits;
    while (true) {
        const Built built = afterBuild(outage, false, now);
        if (built == Built::giveUp) break;
        ASSERT_EQ(built, Built::retry);
        waits.push_back(outage.nextTry - now);
        EXPECT_EQ(outageStep(outage, outage.nextTry - 1), OutageStep::none);
        now = outage.nextTry;
        ASSERT_EQ(outageStep(outage, now), OutageStep::build);
    }
    ASSERT_GE(waits.size(), 6u);
    EXPECT_EQ(std::vector<uint64_t>(waits.begin(), waits.begin() + 7),
              (std::vector<uint64_t>{100 * kMs, 200 * kMs, 400 * kMs, 800 * kMs, 1600 * kMs, 3200 * kMs, 5000 * kMs}));
    EXPECT_GE(now - outage.since, kGiveUpNs);
    EXPECT_LT(now - outage.since, kGiveUpNs + 5 * kSecond);
    EXPECT_EQ(afterBuild(outage, true, now), Built::fine);
    EXPECT_FALSE(outage.down);
    EXPECT_EQ(outage.reason, Rebuild::none);
}

// The mic: a sign tears it down and builds it at once; a build that fails
// is tried again a second later, its absence said once; another default
// input is tried at once.
TEST(SupervisorMic, RebuildsRetriesAndSaysItsAbsenceOnce) {
    const auto wall = WallClock::now();
    MicWatch watch;
    watchBuilt(watch.stall, 0, 0, wall);
    const Progress flowing{10, 1 * kSecond, 10 * kMs};
    EXPECT_EQ(micStep(watch, Rebuild::none, flowing, 1 * kSecond, wall), MicStep::none);
    EXPECT_EQ(micStep(watch, Rebuild::defaultInput, flowing, 1 * kSecond, wall), MicStep::tearDownAndBuild);
    EXPECT_EQ(watch.reason, Rebuild::defaultInput);
    EXPECT_TRUE(afterMicBuild(watch, false, 1 * kSecond, 10, wall)) << "its absence is said";
    EXPECT_EQ(micStep(watch, Rebuild::none, flowing, 1 * kSecond + 999 * kMs, wall), MicStep::none);
    EXPECT_EQ(micStep(watch, Rebuild::none, flowing, 2 * kSecond, wall), MicStep::build);
    EXPECT_FALSE(afterMicBuild(watch, false, 2 * kSecond, 10, wall)) << "said twice";
    EXPECT_EQ(micStep(watch, Rebuild::defaultInput, flowing, 2 * kSecond + kMs, wall), MicStep::build)
        << "another input is tried at once";
    EXPECT_FALSE(afterMicBuild(watch, true, 2 * kSecond + kMs, 10, wall));
    EXPECT_FALSE(watch.down);
    // Built again: a stall of the mic is a rebuild of its own.
    const auto late = wall + std::chrono::milliseconds(500);
    EXPECT_EQ(micStep(watch, Rebuild::none, flowing, 2 * kSecond + 2 * kMs, wall), MicStep::none);
    EXPECT_EQ(micStep(watch, Rebuild::none, flowing, 6 * kSecond, late), MicStep::tearDownAndBuild);
    EXPECT_EQ(watch.reason, Rebuild::stalled);
}

}  // namespace
