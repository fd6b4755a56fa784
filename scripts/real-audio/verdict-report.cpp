// The real-audio verdict's judgement and report (verdict.sh measures, this
// judges). It reads the folder of measurements that verdict.sh wrote, each
// one a file exactly as the HAL probe or the tool printed it, judges them,
// and writes the JSON report and a Markdown summary. Portable C++ and
// nlohmann-json: it never talks to an audio system, so it is tested on any
// machine, and it shares no code with the tool it judges.
//
//   verdict-report judge MEASUREMENTS REPORT.json SUMMARY.md
//       prints the summary and the verdict; exit 0 pass, 1 fail, 2 undecided
//   verdict-report field FILE KEY         (KEY: a member, or a JSON pointer such as /subdevices/0)
//       prints one member of the JSON object in FILE (a string unquoted), or
//       exits 1 when there is none
//
// The folder (every file optional; a missing one is a measurement that did
// not happen):
//   macos arch tool start-output start-system   one line of text each
//   devices.jsonl                                the probe's device list at the start
//   blackhole-controls.json                      BlackHole 2ch's input mute and volume
//   control.blackhole.json                       BlackHole recorded while the tone played straight to it
//   quiet.blackhole.json                         BlackHole recorded while nothing played
//   check.json check.ms                          the tool's check
//   route/ stacked0/ stacked1/                   an aggregate each (below)
//   tap/                                         the route without a driver (below)
//   capture/                                     the tool's capture through a process tap (below)
//   timings.json                                 the probe's HAL timings
//   restart.before.jsonl restart.after.jsonl     the device lists around a restart of coreaudiod
//   putback                                      what the trap could not put back, a line each (empty: all)
// An aggregate's folder: create.json create.status create.ms (the tool's
// route only) or created.json (made by the probe), default-after, set.json,
// layout.json, subdevices.json, streams.json, blackhole-uid (the BlackHole
// recorded), real-transport, real-is-loopback, tone.blackhole.json,
// tone.real.json, channel.K.blackhole.json and channel.K.real.json (K from
// 1), restore.json restore.ms default-back gone.json system-unchanged, and
// destroyed.json.
// The tap's folder: available (false: no process taps on this macOS),
// own.tap.json (the tap recorded in its own process), created.json (the
// public tap and its aggregate, made by another process), alive.other.json
// (that aggregate recorded while its creator lived), creator-status,
// aggregate-listed and tap-listed (after the creator ended), after.other.json,
// description.json and description.status (a tap's description read back and
// set), aggregate-ready.json (how long a new tap aggregate takes to be ready).
// The capture's folder: NAME.pcm NAME.events NAME.start-ms NAME.started-ms
// NAME.status for each run of the tool's capture, and latencies.json (what
// the mic's device says of its delays).
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

const std::string kAggregateUID = "com.ovra.audio";
// A recording hears the tone when its peak is at least this (-60 dBFS).
constexpr double kHeard = 0.001;
constexpr double kPi = 3.14159265358979323846;

std::optional<std::string> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The first line of a text file, or "" when there is none.
std::string line(const fs::path& path) {
    std::string text = readFile(path).value_or("");
    return text.substr(0, text.find('\n'));
}

// The JSON value in a file; null when the file is missing or holds no JSON.
Json value(const fs::path& path) {
    std::optional<std::string> text = readFile(path);
    if (!text) return nullptr;
    Json parsed = Json::parse(*text, nullptr, false);
    return parsed.is_discarded() ? Json(nullptr) : parsed;
}

// One JSON value a line.
Json lines(const fs::path& path) {
    Json out = Json::array();
    std::istringstream in(readFile(path).value_or(""));
    for (std::string each; std::getline(in, each);) {
        Json parsed = Json::parse(each, nullptr, false);
        if (!parsed.is_discarded()) out.push_back(parsed);
    }
    return out;
}

Json number(const fs::path& path) {
    std::string text = line(path);
    Json parsed = Json::parse(text, nullptr, false);
    return !parsed.is_discarded() && parsed.is_number() ? parsed : Json(nullptr);
}

Json truth(const fs::path& path) {
    std::string text = line(path);
    if (text == "true") return true;
    if (text == "false") return false;
    return nullptr;
}

double hundredths(double ms) { return std::round(ms * 100) / 100; }

// A number of a JSON object's member, or nullopt.
std::optional<double> numberIn(const Json& object, const char* key) {
    if (!object.is_object() || !object.contains(key) || !object[key].is_number()) return std::nullopt;
    return object[key].get<double>();
}

// What one recording says: it ran (its IOProc was called) and heard the
// tone, ran and heard nothing, or did not run at all.
enum class Heard { yes, no, didNotRun };

Heard heard(const Json& recording) {
    if (!recording.is_object() || !recording.contains("ioCycles") || recording["ioCycles"] == 0) return Heard::didNotRun;
    return recording.value("peak", 0.0) >= kHeard ? Heard::yes : Heard::no;
}

std::string level(const Json& recording) {
    if (heard(recording) == Heard::didNotRun) return "did not run";
    const double peak = recording.value("peak", 0.0);
    if (peak <= 0) return "silence";
    char out[32];
    std::snprintf(out, sizeof out, "%.1f dBFS", 20.0 * std::log10(peak));
    return out;
}

// The tone through one aggregate: both recordings, and the map of each
// output channel to the loopbacks that heard it.
struct Tone {
    Json json;
    Json blackhole, real;  // recordings; real is null when the real output has no input
    std::string map;       // "1: speakers, 2: speakers, 3: BlackHole, 4: BlackHole"
};

Tone tone(const fs::path& folder) {
    Tone t;
    // The real output is a loopback only when it is a virtual device with
    // inputs: a headset's inputs are its microphone.
    const bool realHasInput = line(folder / "real-is-loopback") == "true";
    t.blackhole = value(folder / "tone.blackhole.json");
    t.real = realHasInput ? value(folder / "tone.real.json") : Json(nullptr);
    Json map = Json::array();
    for (int k = 1; fs::exists(folder / ("channel." + std::to_string(k) + ".blackhole.json")); ++k) {
        const std::string stem = "channel." + std::to_string(k);
        Json onBlackHole = value(folder / (stem + ".blackhole.json"));
        Json onReal = realHasInput ? value(folder / (stem + ".real.json")) : Json(nullptr);
        Json entry = {{"channel", k}, {"blackhole", onBlackHole}, {"realOutput", onReal}};
        entry["heardOnBlackHole"] = heard(onBlackHole) == Heard::yes;
        entry["heardOnRealOutput"] = realHasInput ? Json(heard(onReal) == Heard::yes) : Json(nullptr);
        std::string where;
        if (heard(onBlackHole) == Heard::yes) where = "BlackHole";
        if (realHasInput && heard(onReal) == Heard::yes) where += where.empty() ? "speakers" : " and speakers";
        if (heard(onBlackHole) == Heard::didNotRun) where = "did not run";
        t.map += (t.map.empty() ? "" : ", ") + std::to_string(k) + ": " + (where.empty() ? "nothing" : where);
        map.push_back(entry);
    }
    if (t.map.empty()) t.map = "not measured";
    t.json = {{"blackholeUID", line(folder / "blackhole-uid")}, {"blackhole", t.blackhole}, {"realOutput", t.real},
              {"realOutputTransport", line(folder / "real-transport")}, {"realOutputIsALoopback", realHasInput},
              {"channelMap", map}};
    return t;
}

struct Verdict {
    std::vector<std::string> failures;   // promises broken
    std::vector<std::string> undecided;  // why hearing cannot be judged
    std::vector<Json> rows;              // one a measurement, for the summary
};

void row(Verdict& v, const std::string& name, const Tone& t, const std::string& outcome) {
    v.rows.push_back({{"measurement", name}, {"blackhole", level(t.blackhole)},
                      {"realOutput", t.real.is_null() ? "no loopback" : level(t.real)}, {"channelMap", t.map},
                      {"outcome", outcome}});
}

// The tool's route: create, the default output, the tone on both
// sub-devices, restore, and everything back.
Json judgeRoute(const fs::path& folder, const std::string& startOutput, bool canHear, Verdict& v) {
    Json route = Json::object();
    route["createMs"] = number(folder / "create.ms");
    route["createStatus"] = number(folder / "create.status");
    route["create"] = value(folder / "create.json");
    const size_t before = v.failures.size();
    if (route["createStatus"] != 0 || !route["create"].is_object() || !route["create"].contains("deviceID")) {
        v.failures.push_back("create failed: " + line(folder / "create.json"));
        row(v, "the tool's aggregate", Tone{}, "create failed");
        return route;
    }
    const std::string after = line(folder / "default-after");
    route["defaultOutputAfterCreate"] = after;
    if (after != kAggregateUID) {
        v.failures.push_back("after create the default output is " + after + ", not " + kAggregateUID);
    }
    route["layout"] = value(folder / "layout.json");
    route["subdevices"] = value(folder / "subdevices.json");
    route["streams"] = value(folder / "streams.json");
    Tone t = tone(folder);
    route["tone"] = t.json;
    if (canHear) {
        if (heard(t.blackhole) != Heard::yes) {
            v.failures.push_back(std::string("BlackHole ") +
                                 (heard(t.blackhole) == Heard::no ? "stayed silent" : "was not recorded (did not run)") +
                                 " while the tone played through the tool's aggregate");
        }
        if (!t.real.is_null() && heard(t.real) != Heard::yes) {
            v.failures.push_back(std::string("the speakers' loopback ") +
                                 (heard(t.real) == Heard::no ? "stayed silent" : "was not recorded (did not run)") +
                                 " while the tone played through the tool's aggregate");
        }
    }
    route["restoreMs"] = number(folder / "restore.ms");
    route["restore"] = value(folder / "restore.json");
    route["defaultOutputBack"] = truth(folder / "default-back");
    if (route["defaultOutputBack"] != true) {
        v.failures.push_back("restore did not make " + startOutput + " the default output again");
    }
    route["aggregateGone"] = value(folder / "gone.json");
    if (!route["aggregateGone"].is_object() || route["aggregateGone"].value("goneMs", Json()).is_null()) {
        v.failures.push_back(kAggregateUID + " was still there 10 s after restore");
    }
    route["systemOutputUnchanged"] = truth(folder / "system-unchanged");
    std::string outcome = "kept";
    if (v.failures.size() > before) outcome = v.failures[before];
    if (!canHear && outcome == "kept") outcome = "not heard: undecided";
    row(v, "the tool's aggregate", t, outcome);
    return route;
}

Json experiment(const fs::path& folder, int stacked, Verdict& v) {
    Json out = {{"stacked", stacked}};
    out["created"] = value(folder / "created.json");
    const std::string name = "stacked " + std::to_string(stacked) + " (outside the tool)";
    if (!out["created"].is_object()) {
        row(v, name, Tone{}, "could not be made");
        return out;
    }
    out["setDefault"] = value(folder / "set.json");
    out["layout"] = value(folder / "layout.json");
    out["subdevices"] = value(folder / "subdevices.json");
    out["streams"] = value(folder / "streams.json");
    Tone t = tone(folder);
    out["tone"] = t.json;
    out["destroyed"] = value(folder / "destroyed.json");
    row(v, name, t, "experiment");
    return out;
}

// The route without a driver: what each process heard of a process tap.
struct DriverFree {
    Json json;
    std::vector<Json> rows;  // for the summary's table
    std::string meaning;     // one sentence
};

// A tap's stereo channels: what a tap-only aggregate has as its input.
constexpr int kTapChannels = 2;

// Whether a recording of a tap's aggregate heard only the tap: its peak
// counts every input buffer, so any input beyond the tap's channels (a
// sub-device's microphone or loopback) could be what it heard.
bool onlyTheTap(const Json& recording) {
    return recording.is_object() && recording.value("inputChannels", -1) == kTapChannels;
}

// true, false, or null when the recording did not run, was not made, or
// heard more than the tap.
Json heardOrNull(const Json& recording) {
    if (heard(recording) == Heard::didNotRun || !onlyTheTap(recording)) return nullptr;
    return heard(recording) == Heard::yes;
}

// A live tap's description ('tdsc') read back and set with a new process
// list, as the tool does, and whether the tool's CFRelease of what the read
// gives is right: that depends on whether a read hands the caller a
// reference, which a count right before and after the release cannot tell
// alone (the release takes one either way). readLeaves (what one read leaves
// held once its autorelease pool is gone) and afterPool (what the tool's
// sequence leaves) can: 1 and 0, a reference handed over and given back;
// 0, or afterPool -1, none handed over, so the release is one too many.
Json description(const fs::path& folder, std::vector<Json>& rows) {
    if (!fs::exists(folder / "description.status")) return nullptr;
    Json out = value(folder / "description.json");
    if (!out.is_object()) out = Json::object();
    const Json status = number(folder / "description.status");
    out["exitStatus"] = status;
    const Json read = out.value("read", Json::object()), set = out.value("set", Json::object());
    std::string answer;
    if (status.is_number() && status.get<int>() > 128) {
        answer = "the probe ended by signal " + std::to_string(status.get<int>() - 128) +
                 " (a release too many frees what is used later)";
    } else if (read.value("status", -1) != 0) {
        answer = "the read failed (status " + read.value("status", Json()).dump() + ")";
    } else if (read.value("isTapDescription", false) != true) {
        answer = "the read gave no CATapDescription";
    } else if (read.value("readLeaves", Json()) == 1 && read.value("afterPool", Json()) != -1) {
        answer = "right: a read hands over a reference, and the release gives it back";
    } else if (read.value("readLeaves", Json()) == 0 || read.value("afterPool", Json()) == -1) {
        answer = "one too many: a read hands over no reference, so the release frees what the autorelease pool frees again";
    } else {
        answer = "cannot be told (a read leaves " + read.value("readLeaves", Json()).dump() + " references held)";
    }
    out["toolsRelease"] = answer;
    const Json processes = set.value("processes", Json()), readBack = set.value("readBack", Json());
    const bool took = set.value("status", -1) == 0 && processes.is_array() && !processes.empty() && processes == readBack;
    out["setTook"] = took;
    auto word = [](bool yes) { return std::string(yes ? "yes" : "no"); };
    rows.push_back({{"question", "'tdsc': read back as the tap's CATapDescription / set, and read back with the new processes"},
                    {"answer", word(read.value("isTapDescription", false) == true && read.value("uuidMatches", false) == true) +
                                   " / " + word(took)}});
    rows.push_back({{"question", "'tdsc': retain count at the read; before / after the tool's CFRelease, once its pool is "
                                 "gone (less the probe's own); references one read leaves held"},
                    {"answer", read.value("countAtRead", Json()).dump() + "; " + read.value("beforeRelease", Json()).dump() +
                                   " / " + read.value("afterRelease", Json()).dump() + ", " +
                                   read.value("afterPool", Json()).dump() + "; " + read.value("readLeaves", Json()).dump()}});
    rows.push_back({{"question", "'tdsc': the tool's CFRelease of what the read gives"}, {"answer", answer}});
    return out;
}

// The tool waits this long for a new tap aggregate to be alive with an
// input stream before it reads its format.
constexpr double kToolWaitsMs = 2000;

// How long a new tap-only aggregate took, from its create's return, to be
// alive with an input stream: the probe's rounds, and whether the tool's wait
// holds them.
Json readiness(const fs::path& folder, std::vector<Json>& rows) {
    Json out = value(folder / "aggregate-ready.json");
    if (!out.is_object()) return nullptr;
    const Json ready = out.value("readyMs", Json());
    const std::optional<double> longest = numberIn(ready, "max");
    out["toolWaitsMs"] = kToolWaitsMs;
    out["withinToolsWait"] = longest && out.value("notReadyWithin5s", 1) == 0 ? Json(*longest <= kToolWaitsMs) : Json();
    auto spreadText = [](const Json& s) {
        if (!s.is_object()) return std::string("null");
        return s.value("min", Json()).dump() + " / " + s.value("median", Json()).dump() + " / " + s.value("max", Json()).dump();
    };
    rows.push_back({{"question", "a new tap-only aggregate, from its create's return: alive / an input stream / both (ms, "
                                 "min / median / max of " + out.value("rounds", Json()).dump() + "; the tool waits " +
                                 std::to_string(static_cast<int>(kToolWaitsMs)) + ")"},
                    {"answer", spreadText(out.value("aliveMs", Json())) + "; " + spreadText(out.value("inputStreamMs", Json())) +
                                   "; " + spreadText(ready) + (out.value("notReadyWithin5s", 0) > 0
                                                                   ? "; not ready within 5 s: " +
                                                                         out["notReadyWithin5s"].dump()
                                                                   : std::string())}});
    return out;
}

DriverFree driverFree(const fs::path& folder, Verdict& v) {
    DriverFree d;
    if (!fs::exists(folder)) {
        d.json = nullptr;
        return d;
    }
    const bool available = line(folder / "available") == "true";
    Json& out = d.json;
    out = {{"available", available}};
    if (!available) {
        d.meaning = "This macOS has no process taps (they need macOS 14.2): here a route needs the BlackHole driver.";
        out["meaning"] = d.meaning;
        return d;
    }
    const Json own = value(folder / "own.tap.json");
    const Json alive = value(folder / "alive.other.json");
    const Json after = value(folder / "after.other.json");
    const Json created = value(folder / "created.json");
    const Json aggregateListed = truth(folder / "aggregate-listed");
    const Json tapListed = truth(folder / "tap-listed");
    std::string permission = "granted (its own process hears the tap)";
    if (heard(own) == Heard::no) permission = "not granted? (the tap's own process hears only silence)";
    if (heardOrNull(own).is_null()) permission = "unknown (the tap's own recording did not run or heard more than the tap)";
    out["systemAudioRecording"] = permission;
    // CI grants System Audio Recording before the first run (null elsewhere):
    // together with the answers, whether the grant made the tap audible.
    out["ciGrant"] = truth(folder / "ci-grant");
    out["ownProcess"] = {{"recording", own}, {"heard", heardOrNull(own)}};
    out["created"] = created;
    out["otherProcessWhileAlive"] = {{"recording", alive}, {"heard", heardOrNull(alive)}};
    out["afterCreatorEnded"] = {{"creatorStatus", number(folder / "creator-status")},
                                {"aggregateListed", aggregateListed}, {"tapListed", tapListed},
                                {"recording", after}, {"heard", heardOrNull(after)}};
    auto word = [](const Json& value) {
        return value.is_boolean() ? std::string(value == true ? "yes" : "no") : std::string("not measured");
    };
    d.rows.push_back({{"question", "the tap heard in its own process"}, {"answer", word(heardOrNull(own))}});
    d.rows.push_back({{"question", "heard by another process while its creator lives"},
                      {"answer", word(heardOrNull(alive))}});
    d.rows.push_back({{"question", "after its creator ended: the aggregate listed / the tap listed"},
                      {"answer", word(aggregateListed) + " / " + word(tapListed)}});
    d.rows.push_back({{"question", "after its creator ended: heard by another process"},
                      {"answer", word(heardOrNull(after))}});
    d.rows.push_back({{"question", "System Audio Recording permission"}, {"answer", permission}});
    out["description"] = description(folder, d.rows);
    out["aggregateReady"] = readiness(folder, d.rows);
    if (out["ciGrant"].is_boolean()) {
        d.rows.push_back({{"question", "System Audio Recording granted by CI before the run"}, {"answer", word(out["ciGrant"])}});
    }
    for (const auto& [name, recording] : {std::pair<const char*, const Json&>{"its own process", own},
                                          {"another process while its creator lives", alive},
                                          {"another process after its creator ended", after}}) {
        if (heard(recording) != Heard::didNotRun && !onlyTheTap(recording)) {
            v.undecided.push_back(std::string("the tap's aggregate recorded by ") + name + " had " +
                                  recording.value("inputChannels", Json("an unknown number of")).dump() +
                                  " input channels, not the tap's " + std::to_string(kTapChannels) +
                                  ", so what it heard need not be the tap");
        }
    }
    if (heardOrNull(own) != true) {
        // Silence where even the tap's own process hears nothing says
        // nothing about taps: undecided, never a fail.
        v.undecided.push_back("the process tap's own process heard nothing while the tone played (the System Audio "
                              "Recording permission?)");
        d.meaning = "Undecided: not even the tap's own process heard the tone, so nothing is known yet.";
    } else if (heardOrNull(alive) != true) {
        d.meaning = "Only the tap's own process hears it: a route without a driver must record in the caller's own "
                    "process, so the tool could hand over a tap description, not a device.";
    } else if (aggregateListed == true && heardOrNull(after) == true) {
        d.meaning = "Another process hears a public tap aggregate, and it outlives its creator: the tool could make "
                    "the route and end after its one reply, as it does with BlackHole.";
    } else {
        d.meaning = "Another process hears a public tap aggregate while its creator lives, but not after: a route "
                    "without a driver needs a process that stays alive as long as the route (the caller's, or a "
                    "helper of the tool's).";
    }
    out["meaning"] = d.meaning;
    return d;
}

// The tool's capture (s16le): its start line, and the loudest 440 Hz in any
// tenth of a second of its stream, as a peak level.
struct Stream {
    Json start;            // the start line, or null
    double level440 = 0;   // peak of the tone, 0 to 1
    double peakHz = 0;     // the loudest frequency from 400 to 480 Hz, in the loudest second
    uint64_t frames = 0;
};

// The little-endian 16-bit sample at byte `at`, from -1 to 1.
double sampleAt(const std::string& bytes, size_t at) {
    const auto sample = static_cast<int16_t>(
        static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8));
    return sample / 32767.0;
}

// Channel 0's amplitude at `hz` over `frames` frames from `first`.
double amplitude(const std::string& bytes, size_t start, size_t frameBytes, size_t first, size_t frames, double rate,
                 double hz) {
    double re = 0, im = 0;
    for (size_t f = 0; f < frames; ++f) {
        const size_t at = start + (first + f) * frameBytes;
        const double x = sampleAt(bytes, at), phase = 2.0 * kPi * hz * static_cast<double>(f) / rate;
        re += x * std::cos(phase);
        im += x * std::sin(phase);
    }
    return 2.0 * std::sqrt(re * re + im * im) / static_cast<double>(frames);
}

Stream readStream(const fs::path& file) {
    Stream stream;
    const std::string bytes = readFile(file).value_or("");
    const size_t end = bytes.find('\n');
    if (end == std::string::npos) return stream;
    stream.start = Json::parse(bytes.substr(0, end), nullptr, false);
    if (stream.start.is_discarded() || !stream.start.is_object()) {
        stream.start = nullptr;
        return stream;
    }
    const int channels = stream.start.value("channels", 2);
    const double rate = stream.start.value("sampleRate", 48000.0);
    const size_t frameBytes = static_cast<size_t>(channels) * 2;
    if (channels < 1 || rate <= 0) return stream;
    const size_t frames = (bytes.size() - end - 1) / frameBytes;
    stream.frames = frames;
    const size_t window = static_cast<size_t>(rate / 10);
    size_t loudest = 0;
    for (size_t first = 0; first + window <= frames; first += window) {
        const double level = amplitude(bytes, end + 1, frameBytes, first, window, rate, 440);
        if (level > stream.level440) stream.level440 = level, loudest = first;
    }
    // A stream at another rate than it says has its tone elsewhere: up to a
    // second around the loudest tenth, scanned in whole hertz.
    const size_t second = std::min(static_cast<size_t>(rate), frames);
    if (second >= window && window > 0) {
        const size_t first = std::min(loudest > second / 2 ? loudest - second / 2 : 0, frames - second);
        double best = 0;
        for (double hz = 400; hz <= 480; hz += 1) {
            const double level = amplitude(bytes, end + 1, frameBytes, first, second, rate, hz);
            if (level > best) best = level, stream.peakHz = hz;
        }
    }
    return stream;
}

Json captureRun(const fs::path& folder, const std::string& name) {
    const Stream stream = readStream(folder / (name + ".pcm"));
    Json events = Json::array();
    uint64_t gapFrames = 0;
    for (const Json& event : lines(folder / (name + ".events"))) {
        events.push_back(event.value("event", "?"));
        if (event.value("event", "") == "gap") gapFrames += event.value("frames", uint64_t{0});
    }
    const double rate = stream.start.is_object() ? stream.start.value("sampleRate", 48000.0) : 48000.0;
    Json run = {{"startLine", stream.start}, {"startMs", number(folder / (name + ".start-ms"))},
                {"firstIOMs", number(folder / (name + ".started-ms"))},
                {"peakHz", stream.peakHz > 0 ? Json(stream.peakHz) : Json()},
                {"gapMs", rate > 0 ? Json(static_cast<double>(gapFrames) * 1000.0 / rate) : Json()},
                {"exitStatus", number(folder / (name + ".status"))}, {"frames", stream.frames},
                {"tone440", stream.start.is_null() ? Json() : Json(stream.level440 > 0 ? 20 * std::log10(stream.level440) : -999.0)},
                {"heard", stream.start.is_null() ? Json() : Json(stream.level440 >= kHeard)}, {"events", events}};
    return run;
}

// Where the clicks fall in one channel of an s16le stream: each peak above
// seven tenths of the channel's loudest sample, 10 ms apart at least.
std::vector<size_t> clicksIn(const std::string& bytes, size_t start, int channels, int channel, double rate) {
    const size_t frameBytes = static_cast<size_t>(channels) * 2;
    const size_t frames = bytes.size() > start ? (bytes.size() - start) / frameBytes : 0;
    auto level = [&](size_t f) {
        const size_t at = start + f * frameBytes + static_cast<size_t>(channel) * 2;
        return std::fabs(sampleAt(bytes, at));
    };
    double loudest = 0;
    for (size_t f = 0; f < frames; ++f) loudest = std::max(loudest, level(f));
    std::vector<size_t> clicks;
    const auto apart = static_cast<size_t>(rate / 100);
    for (size_t f = 0; f < frames && loudest > 0; ++f) {
        if (level(f) < 0.7 * loudest) continue;
        if (!clicks.empty() && f < clicks.back() + apart) {
            if (level(f) > level(clicks.back())) clicks.back() = f;
        } else {
            clicks.push_back(f);
        }
    }
    return clicks;
}

// Which sum of the input delays, taken off the mic's stamps, brings a click
// to the same place in both parts: the raw offset (the tool's own taking put
// back) less each candidate sum; where the output reports delays, each also
// with the system's part placed later by them (the tap's stamps then being
// the moment the mix was handed to the device, not when it was in the air).
// The nearest to 0 names the answer, unless another is within half a
// millisecond of it, or none is within 2 ms.
std::string whichSum(double rawMs, double latencyMs, double safetyMs, double streamMs, double outputMs) {
    struct Candidate {
        std::string name;
        double residual;
    };
    std::vector<Candidate> all;
    const std::pair<const char*, double> sums[] = {{"no delay", 0},
                                                   {"the device and stream latency", latencyMs + streamMs},
                                                   {"all three (latency, safety offset and stream latency)",
                                                    latencyMs + safetyMs + streamMs}};
    const bool outputCounts = std::fabs(outputMs) >= 0.5;
    for (const auto& [name, ms] : sums) {
        all.push_back({name + std::string(outputCounts ? ", the tap's stamps holding the output's delays" : ""), rawMs - ms});
        if (outputCounts) {
            all.push_back({name + std::string(", and the output's delays added to the system's part"), rawMs - ms - outputMs});
        }
    }
    std::sort(all.begin(), all.end(), [](const Candidate& a, const Candidate& b) { return std::fabs(a.residual) < std::fabs(b.residual); });
    char off[32];
    std::snprintf(off, sizeof off, "%.2f ms", std::fabs(all[0].residual));
    if (std::fabs(all[0].residual) > 2) return std::string("none: the nearest, ") + all[0].name + ", leaves " + off;
    if (std::fabs(all[1].residual) - std::fabs(all[0].residual) < 0.5) {
        return "cannot be told: " + all[0].name + " and " + all[1].name +
               " come within half a millisecond of each other (the device reports too little delay to tell them apart)";
    }
    return all[0].name + " (within " + off + ")";
}

// The mic beside the system's sound, the input being the speakers' own
// loopback: where each click of the system's part falls in the mic's, as the
// median, in ms (later is positive), in the tool's stream; the raw offset,
// with what the tool took off the mic's stamps (micDelayFrames at micRate,
// from its started event) put back; that less the device and stream latency
// and less all three input delays, as the probe read them; and which sum
// brings the parts together.
Json micRun(const fs::path& folder) {
    Json run = captureRun(folder, "mic");
    const std::string bytes = readFile(folder / "mic.pcm").value_or("");
    const size_t end = bytes.find('\n');
    const Json& start = run["startLine"];
    if (end == std::string::npos || !start.is_object() || start.value("channels", 0) != 2) return run;
    const double rate = start.value("sampleRate", 48000.0);
    const std::vector<size_t> system = clicksIn(bytes, end + 1, 2, 0, rate), mic = clicksIn(bytes, end + 1, 2, 1, rate);
    std::vector<double> offsets;
    for (size_t at : system) {
        for (size_t m : mic) {
            const double ms = (static_cast<double>(m) - static_cast<double>(at)) * 1000.0 / rate;
            if (std::fabs(ms) <= 100) offsets.push_back(ms);
        }
    }
    run["clicks"] = {{"system", system.size()}, {"mic", mic.size()}, {"paired", offsets.size()}};
    if (offsets.empty()) return run;
    std::sort(offsets.begin(), offsets.end());
    const double median = offsets[offsets.size() / 2];
    run["offsetMs"] = hundredths(median);
    // What the tool took off the mic's stamps and read of the output, from
    // its started event; a tool that says nothing took nothing off.
    Json started = Json::object();
    for (const Json& event : lines(folder / "mic.events")) {
        if (event.value("event", "") == "started") started = event;
    }
    const std::optional<double> micDelay = numberIn(started, "micDelayFrames"), micRate = numberIn(started, "micRate");
    const double appliedMs = micDelay && micRate && *micRate > 0 ? *micDelay * 1000.0 / *micRate : 0.0;
    const double raw = median + appliedMs;
    run["tool"] = {{"micDelayFrames", started.value("micDelayFrames", Json())}, {"micRate", started.value("micRate", Json())},
                   {"micDelayMs", hundredths(appliedMs)},
                   {"outputDelayFrames", started.value("outputDelayFrames", Json())}};
    run["rawOffsetMs"] = hundredths(raw);
    // What the device says of its delays, as the probe read them.
    const Json delays = lines(folder / "latencies.json");
    if (delays.empty() || !delays[0].is_object()) return run;
    run["delays"] = delays[0];
    const std::optional<double> deviceRate = numberIn(delays[0], "rate");
    const Json input = delays[0].value("input", Json());
    if (!deviceRate || *deviceRate <= 0 || !input.is_object()) return run;
    const auto ms = [&](const Json& scope, const char* key) { return numberIn(scope, key).value_or(0) * 1000.0 / *deviceRate; };
    const double latency = ms(input, "latency"), safety = ms(input, "safetyOffset"), stream = ms(input, "streamLatency");
    const Json output = delays[0].value("output", Json());
    const double outputMs = ms(output, "latency") + ms(output, "safetyOffset") + ms(output, "streamLatency");
    run["lessLatencyMs"] = hundredths(raw - latency - stream);
    run["lessAllThreeMs"] = hundredths(raw - latency - safety - stream);
    run["outputDelayMs"] = hundredths(outputMs);
    run["whichSum"] = whichSum(raw, latency, safety, stream, outputMs);
    return run;
}

// The tool's capture on this Mac: questions, never a failure.
Json captureSection(const fs::path& folder, std::vector<Json>& rows) {
    if (!fs::exists(folder)) return nullptr;
    Json out = Json::object();
    for (const char* name : {"own", "excluded", "change", "again", "rate16000", "rate48000"}) {
        out[name] = captureRun(folder, name);
    }
    auto word = [](const Json& value) {
        return value.is_boolean() ? std::string(value == true ? "yes" : "no") : std::string("not measured");
    };
    const Json change = out["change"];  // a copy: out grows below
    const bool rebuilt = change["events"].is_array() &&
                         std::find(change["events"].begin(), change["events"].end(), Json("rebuilt")) != change["events"].end();
    out["acrossChangeRebuilt"] = rebuilt;
    rows.push_back({{"question", "capture: the tone heard in the tool's stream"}, {"answer", word(out["own"]["heard"])}});
    rows.push_back({{"question", "capture: the process left out heard"}, {"answer", word(out["excluded"]["heard"])}});
    rows.push_back({{"question", "capture: rebuilt across a change of the default output / heard after it"},
                    {"answer", word(Json(rebuilt)) + " / " + word(change["heard"])}});
    rows.push_back({{"question", "capture: started after kill -9 of another (ms) / heard"},
                    {"answer", out["again"]["startMs"].dump() + " / " + word(out["again"]["heard"])}});
    rows.push_back({{"question", "capture: the gap across a change of the default output (ms)"},
                    {"answer", change["gapMs"].dump()}});
    rows.push_back({{"question", "capture: the start line / the first audio, on the first run (ms)"},
                    {"answer", out["own"]["startMs"].dump() + " / " + out["own"]["firstIOMs"].dump()}});
    rows.push_back({{"question", "capture: the tone's frequency at 16000 / 48000 Hz out (a 440 Hz tone)"},
                    {"answer", out["rate16000"]["peakHz"].dump() + " / " + out["rate48000"]["peakHz"].dump()}});
    if (fs::exists(folder / "mic.pcm")) {
        out["mic"] = micRun(folder);
        const Json& mic = out["mic"];
        const Json tool = mic.value("tool", Json::object());
        rows.push_back({{"question", "capture --mic: a click in the mic's part less in the system's (ms): in the stream / "
                                     "raw / less the device and stream latency / less all three input delays"},
                        {"answer", mic.value("offsetMs", Json()).dump() + " / " + mic.value("rawOffsetMs", Json()).dump() +
                                       " / " + mic.value("lessLatencyMs", Json()).dump() + " / " +
                                       mic.value("lessAllThreeMs", Json()).dump()}});
        const Json delays = mic.value("delays", Json());
        const Json input = delays.is_object() ? delays.value("input", Json()) : Json();
        auto frames = [&](const char* key) { return input.is_object() ? input.value(key, Json()).dump() : std::string("null"); };
        rows.push_back({{"question", "capture --mic: the input's delays (frames at " +
                                         (delays.is_object() ? delays.value("rate", Json()).dump() : std::string("null")) +
                                         " Hz): latency / safety offset / stream latency; the tool took off (frames at its "
                                         "mic's rate); the output's delays (ms)"},
                        {"answer", frames("latency") + " / " + frames("safetyOffset") + " / " + frames("streamLatency") +
                                       "; " + tool.value("micDelayFrames", Json()).dump() + " at " +
                                       tool.value("micRate", Json()).dump() + " Hz; " +
                                       mic.value("outputDelayMs", Json()).dump()}});
        rows.push_back({{"question", "capture --mic: the sum that brings both parts together"},
                        {"answer", mic.value("whichSum", Json("not measured")).get<std::string>()}});
    }
    return out;
}

// Device ids by UID before and after a restart of coreaudiod.
Json restart(const fs::path& m) {
    if (!fs::exists(m / "restart.before.jsonl")) return nullptr;
    Json before = lines(m / "restart.before.jsonl");
    Json after = lines(m / "restart.after.jsonl");
    Json changed = Json::array();
    for (const Json& device : before) {
        Json now = nullptr;
        for (const Json& each : after) {
            if (each.value("uid", "") == device.value("uid", "")) now = each.value("id", Json());
        }
        if (now != device.value("id", Json())) {
            changed.push_back({{"uid", device.value("uid", "")}, {"before", device.value("id", Json())}, {"after", now}});
        }
    }
    return {{"before", before}, {"after", after}, {"changed", changed}, {"anyChanged", !changed.empty()}};
}

// The tool's aggregate layout in words, from the probe's reading of it.
std::string layoutText(const Json& route) {
    if (!route.is_object() || !route.contains("layout") || !route["layout"].is_object()) return "not read";
    const Json stacked = route["layout"].value("stacked", Json());
    const Json master = route["layout"].value("master", Json());
    std::string text = "stacked not read";
    if (stacked == 0) {
        text = "stacked 0 (sub-devices side by side)";
    } else if (stacked.is_number()) {
        text = "stacked " + stacked.dump() + " (every sub-device fed the same data)";
    }
    if (!master.is_string()) return text + ", no main sub-device named";
    return text + ", main sub-device " + master.get<std::string>();
}

std::string controlsText(const Json& controls) {
    if (!controls.is_object()) return "not read";
    const Json muted = controls.value("mute", Json());
    const Json volume = controls.value("volume", Json());
    const std::string mute = muted.is_boolean() ? (muted == true ? "on" : "off") : "none";
    return "mute " + mute + ", volume " + (volume.is_number() ? volume.dump() : "none");
}

std::string markdown(const Json& report, const Verdict& v, const DriverFree& d) {
    std::ostringstream md;
    md << "### loopwire verdict on macOS " << report["macOS"].get<std::string>() << " ("
       << report["arch"].get<std::string>() << "): **" << report["verdict"].get<std::string>() << "**\n\n";
    md << "The tool's aggregate: " << layoutText(report["route"]) << ". BlackHole's input: "
       << controlsText(report["blackholeInput"]) << ".\n\n";
    md << "| measurement | BlackHole | speakers' loopback | channel map (output channel: heard on) | outcome |\n";
    md << "| --- | --- | --- | --- | --- |\n";
    for (const Json& r : v.rows) {
        md << "| " << r["measurement"].get<std::string>() << " | " << r["blackhole"].get<std::string>() << " | "
           << r["realOutput"].get<std::string>() << " | " << r["channelMap"].get<std::string>() << " | "
           << r["outcome"].get<std::string>() << " |\n";
    }
    if (!d.json.is_null()) {
        md << "\nA route without a driver (a process tap): ";
        if (d.rows.empty()) {
            md << "not available. " << d.meaning << "\n";
        } else {
            md << "available.\n\n| question | answer |\n| --- | --- |\n";
            for (const Json& r : d.rows) {
                md << "| " << r["question"].get<std::string>() << " | " << r["answer"].get<std::string>() << " |\n";
            }
            md << "\n" << d.meaning << "\n";
        }
    }
    for (const std::string& f : v.failures) md << "\n- failure: " << f;
    for (const std::string& u : v.undecided) md << "\n- undecided: " << u;
    if (!v.failures.empty() || !v.undecided.empty()) md << "\n";
    return md.str();
}

int judge(const fs::path& m, const fs::path& reportPath, const fs::path& summaryPath) {
    Verdict v;
    Json report = Json::object();
    report["macOS"] = line(m / "macos");
    report["arch"] = line(m / "arch");
    report["tool"] = line(m / "tool");

    // The controls: the tone straight to BlackHole must be heard (recording
    // needs the microphone permission), and nothing may be heard while
    // nothing plays (something else playing would make every peak a lie).
    Json control = value(m / "control.blackhole.json");
    Json quiet = value(m / "quiet.blackhole.json");
    // BlackHole zeroes its input when muted and scales it by its volume: a
    // muted or silent BlackHole is the reason then, not the permission.
    Json controls = value(m / "blackhole-controls.json");
    const bool muted = controls.is_object() && controls.value("mute", Json()) == true;
    const Json volume = controls.is_object() ? controls.value("volume", Json()) : Json();
    const bool silentVolume = volume.is_number() && volume <= 0.0;
    if (heard(control) != Heard::yes && (muted || silentVolume)) {
        v.undecided.push_back(std::string("BlackHole's input is ") + (muted ? "muted" : "at volume 0") +
                              ", so it hears nothing whatever plays: " + (muted ? "unmute it" : "turn it up") +
                              " in Audio MIDI Setup");
    } else if (heard(control) == Heard::didNotRun) {
        v.undecided.push_back("recording BlackHole did not run (no IO cycle): the microphone permission may be "
                              "pending or refused for the program that runs the verdict");
    } else if (heard(control) == Heard::no) {
        v.undecided.push_back("BlackHole's input is silent even when the tone plays straight to it: give the "
                              "program that runs the verdict the microphone permission");
    }
    if (heard(quiet) == Heard::yes) {
        v.undecided.push_back("BlackHole hears something while nothing plays (" + level(quiet) +
                              "): another program is playing");
    }
    const bool canHear = v.undecided.empty();
    // A control is BlackHole's recording alone: no channel map.
    auto alone = [](const Json& recording) { return Tone{Json(), recording, Json(), "n/a"}; };
    row(v, "control: straight to BlackHole", alone(control), heard(control) == Heard::yes ? "heard" : "not heard");
    row(v, "control: nothing played", alone(quiet), heard(quiet) == Heard::yes ? "something plays" : "quiet");

    report["verdict"] = nullptr;  // set below, kept in this place
    report["failures"] = Json::array();
    report["undecided"] = nullptr;
    report["startingDefaultOutput"] = line(m / "start-output");
    report["startingSystemOutput"] = line(m / "start-system");
    report["devices"] = lines(m / "devices.jsonl");
    report["blackholeInput"] = controls;
    report["control"] = {{"toneStraightToBlackHole", control}, {"nothingPlayed", quiet}};
    report["checkMs"] = number(m / "check.ms");
    report["check"] = value(m / "check.json");
    if (fs::exists(m / "route")) {
        report["route"] = judgeRoute(m / "route", line(m / "start-output"), canHear, v);
    } else {
        report["route"] = nullptr;
    }
    report["experiments"] = Json::array();
    for (int stacked : {0, 1}) {
        const fs::path folder = m / ("stacked" + std::to_string(stacked));
        if (fs::exists(folder)) report["experiments"].push_back(experiment(folder, stacked, v));
    }
    DriverFree tap = driverFree(m / "tap", v);
    report["capture"] = captureSection(m / "capture", tap.rows);
    report["driverFree"] = tap.json;
    report["timings"] = value(m / "timings.json");
    report["restart"] = restart(m);
    if (!fs::exists(m / "putback")) {
        v.failures.push_back("the audio setup was not put back (the clean-up did not run)");
    } else {
        std::istringstream problems(readFile(m / "putback").value_or(""));
        for (std::string problem; std::getline(problems, problem);) {
            if (problem.empty()) continue;
            // A process tap left behind is the platform's answer to a question
            // of the tap section, which never fails the verdict.
            if (problem.rfind("the tap ", 0) == 0) v.undecided.push_back("left behind: " + problem);
            else v.failures.push_back("not put back: " + problem);
        }
    }

    // fail: a promise broken; undecided: none broken, but whether the tone
    // reaches the loopbacks cannot be known here; pass otherwise.
    const std::string verdict = !v.failures.empty() ? "fail" : !v.undecided.empty() ? "undecided" : "pass";
    report["verdict"] = verdict;
    report["failures"] = v.failures;
    if (!v.undecided.empty()) {
        std::string why;
        for (const std::string& u : v.undecided) why += (why.empty() ? "" : "; ") + u;
        report["undecided"] = why;
    }
    report["summary"] = v.rows;

    std::ofstream(reportPath, std::ios::trunc) << report.dump(1) << '\n';
    const std::string md = markdown(report, v, tap);
    std::ofstream(summaryPath, std::ios::trunc) << md;
    std::cout << '\n' << md << '\n';
    std::cout << "loopwire verdict on macOS " << report["macOS"].get<std::string>() << " ("
              << report["arch"].get<std::string>() << "): " << verdict << '\n';
    std::cout << "report: " << reportPath.string() << ", summary: " << summaryPath.string() << '\n';
    return verdict == "pass" ? 0 : verdict == "fail" ? 1 : 2;
}

// KEY is a member's name, or a JSON pointer (/subdevices/0).
int field(const fs::path& file, const std::string& key) {
    Json object = value(file);
    if (!object.is_object()) return 1;
    Json member;
    if (key.rfind('/', 0) == 0) {
        try {
            const Json::json_pointer where(key);
            if (object.contains(where)) member = object.at(where);
        } catch (const Json::exception&) {
            return 1;  // not a JSON pointer
        }
    } else if (object.contains(key)) {
        member = object[key];
    }
    if (member.is_null()) return 1;
    std::cout << (member.is_string() ? member.get<std::string>() : member.dump()) << '\n';
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "judge") return judge(args[1], args[2], args[3]);
    if (args.size() == 3 && args[0] == "field") return field(args[1], args[2]);
    // start-line FILE: exits 0 once FILE begins with a line of JSON (a
    // capture's start line), 1 before.
    if (args.size() == 2 && args[0] == "start-line") return readStream(args[1]).start.is_object() ? 0 : 1;
    // started FILE: exits 0 once FILE (a capture's events) holds its
    // started event, the first audio, 1 before.
    if (args.size() == 2 && args[0] == "started") {
        const Json events = lines(args[1]);
        return std::any_of(events.begin(), events.end(), [](const Json& e) { return e.value("event", "") == "started"; }) ? 0 : 1;
    }
    std::cerr << "usage: verdict-report judge MEASUREMENTS REPORT.json SUMMARY.md | field FILE KEY | start-line FILE | started FILE\n";
    return 2;
}
