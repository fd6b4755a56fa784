// The supervisor's rules (supervisor.h).
#include "app/capture/supervisor.h"

#include <algorithm>

std::optional<Stop> stopRule(const StopSigns& signs) {
    if (signs.wavFull) return Stop{"", "the WAV file is full"};
    if (!signs.writeFailure.empty()) return Stop{"", signs.writeFailure};
    if (signs.stdoutClosed) return Stop{"stdout", ""};
    if (signs.durationReached) return Stop{"duration", ""};
    if (signs.signalled) return Stop{"signal", ""};
    if (signs.stdinEnded) return Stop{"stdin", ""};
    return std::nullopt;
}

// Marks where a build starts, so that isStalled can tell its first buffer from later ones and does
// not charge it with wall time from before it.
void watchBuilt(StallWatch& watch, uint64_t now, uint64_t calls, WallClock::time_point wall) {
    watch.builtAt = now;
    watch.callsAtBuild = calls;
    watch.progressAt = wall;
}

bool isStalled(StallWatch& watch, const Progress& progress, uint64_t now, WallClock::time_point wall) {
    if (progress.calls != watch.lastCalls) {
        watch.lastCalls = progress.calls;
        watch.progressAt = wall;
    }
    // Until calls moves past its count at the build the floor is 3 s, then 1 s; long buffers raise
    // either, so 400 ms buffers allow 4 s.
    const uint64_t stallAfter = std::max(progress.calls == watch.callsAtBuild ? kFirstBufferNs : kStallNs, 10 * progress.lastBufferNs);
    // After a rebuild lastHeardNs may still date from before it, so builtAt bounds it from below.
    return wall - watch.progressAt >= kStallWallMin && now > std::max(progress.lastHeardNs, watch.builtAt) + stallAfter;
}

void outputChanged(DeafWatch& watch, uint64_t now) { watch.outputChangedAt = now; }

bool wentDeaf(DeafWatch& watch, const Zeros& zeros, uint64_t now, const std::function<bool()>& hearsSomething) {
    const uint64_t at = watch.outputChangedAt;
    if (at == 0) return false;
    // A switch at 10 s takes zeros that began from 9 s to 11 s; adding on both sides, rather than
    // subtracting, keeps the unsigned times from wrapping.
    const bool deaf = zeros.on && zeros.sinceNs + kQuietStartsWithinNs >= at && zeros.sinceNs <= at + kQuietStartsWithinNs &&
                      zeros.ns >= kQuietAfterSwitchNs;
    if (deaf && hearsSomething()) {
        watch.outputChangedAt = 0;
        return true;
    }
    // Zeros may begin 1 s late and need 2 s more, so the watch stays armed for 3.1 s; until then a
    // no from hearsSomething leaves it to ask again.
    if (now - at > kQuietStartsWithinNs + kQuietAfterSwitchNs + kSettleNs) watch.outputChangedAt = 0;
    return false;
}

bool saySilent(SilenceWatch& watch, const Zeros& zeros, bool outageDown, const std::function<bool()>& hearsSomething) {
    if (!zeros.on) watch.said = false;
    if (!zeros.on || watch.said || zeros.ns < kSilentNs || outageDown) return false;
    watch.said = true;
    return hearsSomething();
}

// The wait counts from the first sign, so later ones cannot put off the rebuild; the greatest
// Rebuild value is kept, and signs while down are dropped.
void sign(Outage& outage, Rebuild reason, uint64_t now) {
    if (reason == Rebuild::none || outage.down) return;
    if (outage.reason == Rebuild::none) outage.signedAt = now;
    outage.reason = std::max(outage.reason, reason);
}

OutageStep outageStep(Outage& outage, uint64_t now) {
    if (!outage.down && outage.reason != Rebuild::none && now - outage.signedAt >= kSettleNs) {
        outage.down = true;
        outage.since = now;
        outage.nextTry = now;
        outage.retry = kFirstRetryNs;
        return OutageStep::tearDownAndBuild;
    }
    if (outage.down && now >= outage.nextTry) return OutageStep::build;
    return OutageStep::none;
}

Built afterBuild(Outage& outage, bool built, uint64_t now) {
    if (built) {
        outage = Outage{};
        return Built::fine;
    }
    if (now - outage.since >= kGiveUpNs) return Built::giveUp;
    // The waits after failures run 100, 200, 400, 800, 1600 and 3200 ms, then 5 s, as 6400 is
    // capped.
    outage.nextTry = now + outage.retry;
    outage.retry = std::min(outage.retry * 2, kLongestRetryNs);
    return Built::retry;
}

MicStep micStep(MicWatch& watch, Rebuild news, const Progress& progress, uint64_t now, WallClock::time_point wall) {
    // Run while down too, as isStalled also keeps lastCalls and progressAt current.
    const bool stalled = isStalled(watch.stall, progress, now, wall);
    if (!watch.down) {
        const Rebuild reason = std::max(news, stalled ? Rebuild::stalled : Rebuild::none);
        if (reason == Rebuild::none) return MicStep::none;
        watch.down = true;
        watch.reason = reason;
        watch.nextTry = now;
        return MicStep::tearDownAndBuild;
    }
    if (news == Rebuild::defaultInput) watch.nextTry = now;  // an input again, or another: try it now
    return now >= watch.nextTry ? MicStep::build : MicStep::none;
}

// Unlike afterBuild this never gives up: it retries 1 s after each failure, and returns true only
// for the first in a row.
bool afterMicBuild(MicWatch& watch, bool built, uint64_t now, uint64_t calls, WallClock::time_point wall) {
    if (!built) {
        watch.nextTry = now + kMicRetryNs;
        const bool say = !watch.absenceSaid;
        watch.absenceSaid = true;
        return say;
    }
    watch.down = false;
    watch.absenceSaid = false;
    watchBuilt(watch.stall, now, calls, wall);
    return false;
}
