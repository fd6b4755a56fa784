// capture's options: each a name in one table, with what reads its value.
#include "app/capture/options.h"

#include <algorithm>
#include <optional>

#include "app/commands.h"

// Turns capture's argument list into an Options, or stops at the first problem with text that
// names the argument. parseOptions walks the words from left to right, looks each option up in
// kKnownOptions and lets the entry's reader check and store the value; an entry with no reader is
// a flag and goes to setFlag. A reader returns just the reason for a refusal, and parseOptions
// puts the name and value before it. The rule that spans several options is checked after the
// walk, so their order does not matter.
const std::string_view kCaptureUsage =
    "usage: loopwire capture [--rate HZ] [--channels 1|2] [--format f32le|s16le] [--mic] [--output FILE] "
    "[--duration SECONDS] [--levels] [--exclude-pid PID]... "
    "[--exclude-tree PID]... [--include-pid PID]...";

namespace {

// Both bounds are inclusive. parseDeviceID decides what counts as a number, and the range is
// checked on its result.
std::optional<uint32_t> parseNumber(const std::string& text, uint32_t low, uint32_t high) {
    std::optional<uint32_t> value = parseDeviceID(text);
    if (!value || *value < low || *value > high) return std::nullopt;
    return *value;
}

// Seconds as a decimal with at most three decimals, above 0 and at most a
// day: in milliseconds.
std::optional<uint64_t> parseSeconds(const std::string& text) {
    const size_t point = text.find('.');
    const std::string whole = text.substr(0, point);
    // "5" and "5." both leave this empty, so the test below looks at `point` again to refuse the
    // second.
    const std::string part = point == std::string::npos ? "" : text.substr(point + 1);
    // True for empty text too, which is why emptiness is tested separately.
    auto digits = [](const std::string& t) { return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }); };
    // Digits alone, and at most five of them before the point, keep std::stoull below from
    // throwing or overflowing.
    if (whole.empty() || whole.size() > 5 || !digits(whole) || !digits(part) || part.size() > 3 ||
        (point != std::string::npos && part.empty())) {
        return std::nullopt;
    }
    // Pads the decimals to three digits: "1.5" gives "500" and so 1500, "1.05" gives "050" and so
    // 1050.
    const uint64_t millis = std::stoull(whole) * 1000 + (part.empty() ? 0 : std::stoull((part + "00").substr(0, 3)));
    // Tested in milliseconds, so that "0.000" is refused as zero and "86400.001" as more than a
    // day.
    if (millis == 0 || millis > 86400 * 1000) return std::nullopt;
    return millis;
}

// Reads an option's value into the options: what is wrong with it, after
// "NAME VALUE: ", or nothing.
using Reader = std::optional<std::string> (*)(Options& options, const std::string& value);

std::optional<std::string> readRate(Options& options, const std::string& value) {
    std::optional<uint32_t> hz = parseNumber(value, 8000, 192000);
    if (!hz) return "a whole number from 8000 to 192000";
    options.rate = *hz;
    return std::nullopt;
}

std::optional<std::string> readChannels(Options& options, const std::string& value) {
    if (value != "1" && value != "2") return "1 or 2";
    options.channels = value == "1" ? 1 : 2;
    return std::nullopt;
}

std::optional<std::string> readFormat(Options& options, const std::string& value) {
    if (value != "f32le" && value != "s16le") return "f32le or s16le";
    options.format = value == "f32le" ? Format::f32le : Format::s16le;
    return std::nullopt;
}

std::optional<std::string> readOutput(Options& options, const std::string& value) {
    options.output = value;
    return std::nullopt;
}

std::optional<std::string> readDuration(Options& options, const std::string& value) {
    std::optional<uint64_t> millis = parseSeconds(value);
    if (!millis) return "seconds above 0 and at most 86400, with at most three decimals";
    options.durationMillis = *millis;
    return std::nullopt;
}

// The upper bound is the largest signed 32-bit value, so the cast cannot turn a pid negative.
std::optional<pid_t> readPid(const std::string& value) {
    std::optional<uint32_t> pid = parseNumber(value, 1, 0x7FFFFFFF);
    if (!pid) return std::nullopt;
    return static_cast<pid_t>(*pid);
}

constexpr const char* kNoPid = "a pid, a whole number from 1 to 2147483647";

std::optional<std::string> readExcludePid(Options& options, const std::string& value) {
    std::optional<pid_t> pid = readPid(value);
    if (!pid) return kNoPid;
    options.excludePids.push_back(*pid);
    return std::nullopt;
}

std::optional<std::string> readExcludeTree(Options& options, const std::string& value) {
    std::optional<pid_t> pid = readPid(value);
    if (!pid) return kNoPid;
    options.excludeTrees.push_back(*pid);
    return std::nullopt;
}

std::optional<std::string> readIncludePid(Options& options, const std::string& value) {
    std::optional<pid_t> pid = readPid(value);
    if (!pid) return kNoPid;
    options.includePids.push_back(*pid);
    return std::nullopt;
}

struct KnownOption {
    const char* name;
    Reader read;       // nullptr: a flag, which takes no value
    bool repeatable;
};

const KnownOption kKnownOptions[] = {
    {"--rate", readRate, false},           {"--channels", readChannels, false},
    {"--format", readFormat, false},       {"--mic", nullptr, false},
    {"--output", readOutput, false},       {"--duration", readDuration, false},
    {"--levels", nullptr, false},          {"--exclude-pid", readExcludePid, true},
    {"--exclude-tree", readExcludeTree, true}, {"--include-pid", readIncludePid, true},
};

// Returns a pointer into the table itself, one address for each option, so parseOptions can find a
// repeat by comparing pointers.
const KnownOption* knownOption(const std::string& name) {
    for (const KnownOption& known : kKnownOptions) {
        if (name == known.name) return &known;
    }
    return nullptr;
}

// What is wrong with a word that names no option.
std::string unknown(const std::string& name) {
    // "--rate=48000" gets the hint about the space, while "--other=1" is reported as no such
    // option.
    const size_t equals = name.find('=');
    if (equals != std::string::npos && knownOption(name.substr(0, equals)) != nullptr) return name + ": write the value after a space";
    return name + ": no such option";
}

// Any name but --mic sets levels, so a further flag in the table needs its own case here.
void setFlag(Options& options, const std::string& name) { (name == "--mic" ? options.mic : options.levels) = true; }

}  // namespace

Parsed parseOptions(const std::vector<std::string>& args) {
    Parsed parsed;
    std::vector<const KnownOption*> given;
    for (size_t i = 2; i < args.size(); ++i) {
        const std::string& name = args[i];
        const KnownOption* known = knownOption(name);
        if (known == nullptr) return {parsed.options, unknown(name)};
        // Checked before the index moves on, so that reading the value below stays within args.
        // The next word is taken as the value even if it looks like an option.
        if (known->read != nullptr && i + 1 >= args.size()) return {parsed.options, name + ": needs a value"};
        if (!known->repeatable && std::find(given.begin(), given.end(), known) != given.end()) {
            return {parsed.options, name + ": given twice"};
        }
        given.push_back(known);
        if (known->read == nullptr) {
            setFlag(parsed.options, name);
            continue;
        }
        const std::string& value = args[++i];
        // readOutput accepts any text, so an empty path has to be caught here.
        if (name == "--output" && value.empty()) return {parsed.options, name + ": needs a file's path"};
        // "--channels 3" comes back as "--channels 3: 1 or 2".
        if (std::optional<std::string> wrong = known->read(parsed.options, value)) {
            return {parsed.options, name + " " + value + ": " + *wrong};
        }
    }
    const Options& options = parsed.options;
    // letIn looks at nothing but the include list once it has an entry, so exclusions given with
    // it would have no effect.
    if (!options.includePids.empty() && (!options.excludePids.empty() || !options.excludeTrees.empty())) {
        return {parsed.options, "--include-pid: not with --exclude-pid or --exclude-tree"};
    }
    return parsed;
}
