// Fuzzes whole commands in-process: the input becomes an argument list and
// a world (devices, UTF-16 strings, faults); every run must give exactly one
// one-line JSON reply of its command, of the right kind, leaving no
// CoreFoundation object alive.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/commands.h"
#include "simaudio/control.h"

// create's pause after destroying an aggregate would only slow the fuzzer.
extern "C" int usleep(useconds_t) { return 0; }

namespace {

using Json = nlohmann::json;

// Aborting makes libFuzzer report a crash and keep the input that caused it. As this never
// returns, the checks that follow a call may rely on what it tested.
[[noreturn]] void violated(const char* what, const Reply& reply) {
    std::fprintf(stderr, "invariant violated: %s\nreply: %s\n", what, reply.text.c_str());
    std::abort();
}

// The statuses a fault may carry. 0 is noErr, so a fault entry need not carry an error, and the
// last two are the ends of the 32-bit range.
const std::vector<int64_t> kStatuses = {0, -50, 1, 0x77686F3F, 0x73746F70, 0x216F626A, 0x6E6F7065, 0x21736A7A,
                                        INT32_MIN, INT32_MAX};

// Draws a name or a UID. Two shapes put a fixed word at the start or inside the text, the two ways
// in which the device searches match (prefix and substring). Three of the eight draws fall to the
// default.
Json text(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 7)) {
        case 0: return nullptr;
        case 1: return "com.ovra.audio" + in.ConsumeRandomLengthString(8);
        case 2: return in.ConsumeRandomLengthString(6) + "BlackHole" + in.ConsumeRandomLengthString(6);
        case 3: {
            // Raw UTF-16 units can hold unpaired surrogates, which a UTF-8 string in the file
            // could not carry; they reach the '?' replacement in copyString.
            Json units = Json::array();
            size_t n = in.ConsumeIntegralInRange<size_t>(0, 12);
            for (size_t i = 0; i < n; ++i) units.push_back(in.ConsumeIntegral<uint16_t>());
            return Json{{"utf16", units}};
        }
        case 4: return "";
        default:
            return in.ConsumeRandomLengthString(24);  // bytes that are no UTF-8 become U+FFFD in the file
    }
}

int64_t status(FuzzedDataProvider& in) { return kStatuses[in.ConsumeIntegralInRange<size_t>(0, kStatuses.size() - 1)]; }

// Draws the world field by field. An optional field is left out rather than set to null, so a
// missing value and the null that text can give are separate cases. Once the input runs out, each
// draw gives its lowest value, so an empty input still makes a world, one without devices.
Json world(FuzzedDataProvider& in) {
    Json w = Json::object();
    std::vector<uint32_t> ids;
    size_t count = in.ConsumeIntegralInRange<size_t>(0, 8);
    Json devices = Json::array();
    for (size_t i = 0; i < count; ++i) {
        // Half of the ids come from 2 to 16, so that duplicates are common and the small numbers
        // drawn by operand often name a device.
        uint32_t id = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(2, 16) : in.ConsumeIntegral<uint32_t>();
        ids.push_back(id);
        Json d = {{"id", id}};
        if (in.ConsumeBool()) d["uid"] = text(in);
        if (in.ConsumeBool()) d["name"] = text(in);
        Json output = Json::array();
        size_t buffers = in.ConsumeIntegralInRange<size_t>(0, 3);
        for (size_t b = 0; b < buffers; ++b) output.push_back(in.ConsumeIntegralInRange(0, 3));
        d["output"] = output;
        if (in.ConsumeBool()) d["aggregate"] = Json::object();
        for (const char* key : {"uid", "name", "outputSize", "outputGet", "setDefault"}) {
            // The first fault drawn creates the "faults" object, so a device without faults has no
            // such key.
            if (in.ConsumeIntegralInRange(0, 5) == 0) d["faults"][key] = status(in);
        }
        if (in.ConsumeIntegralInRange(0, 5) == 0) d["faults"]["outputSizeBytes"] = in.ConsumeIntegralInRange(0, 64);
        devices.push_back(d);
    }
    w["devices"] = devices;
    // The default output is a listed device, an arbitrary number or left out. The empty test comes
    // first because size() - 1 would wrap around with no devices.
    if (!ids.empty() && in.ConsumeBool()) {
        w["defaultOutput"] = ids[in.ConsumeIntegralInRange<size_t>(0, ids.size() - 1)];
    } else if (in.ConsumeBool()) {
        w["defaultOutput"] = in.ConsumeIntegral<uint32_t>();
    }
    // The upper end is 2^32, one past the largest 32-bit id.
    if (in.ConsumeBool()) w["nextID"] = in.ConsumeIntegralInRange<uint64_t>(2, uint64_t{1} << 32);
    w["destroyLatencyMs"] = in.ConsumeBool() ? 0 : 100;
    w["createLatencyMs"] = in.ConsumeBool() ? 0 : 100000;
    for (const char* key : {"defaultOutputGet", "defaultOutputSet", "devicesSize", "devicesGet", "create", "destroy"}) {
        if (in.ConsumeIntegralInRange(0, 6) == 0) w["faults"][key] = status(in);
    }
    // An AudioObjectID takes 4 bytes, so these sizes need not be whole ids: a reported size of 17
    // bytes for three devices makes getAllDeviceIDs allot four slots.
    if (in.ConsumeIntegralInRange(0, 6) == 0) w["faults"]["devicesSizeExtraBytes"] = in.ConsumeIntegralInRange(0, 7);
    if (in.ConsumeIntegralInRange(0, 6) == 0) w["faults"]["devicesShortBy"] = in.ConsumeIntegralInRange(0, 9);
    Json files = Json::array();
    if (in.ConsumeBool()) files.push_back("/Library/Audio/Plug-Ins/HAL/BlackHole2ch.driver");
    if (in.ConsumeBool()) files.push_back("/Library/Audio/Plug-Ins/HAL/BlackHole16ch.driver");
    w["files"] = files;
    return w;
}

// Small numbers cover the common device ids, 64-bit ones can exceed what an AudioObjectID holds,
// and half of the draws are arbitrary text.
std::string operand(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0: return std::to_string(in.ConsumeIntegralInRange<uint32_t>(0, 20));
        case 1: return std::to_string(in.ConsumeIntegral<uint64_t>());
        default: return in.ConsumeRandomLengthString(12);
    }
}

// The result has at least two entries, which the callers rely on when they read args[1]. Up to
// three operands follow, so restore meets too few and too many as well as the one or two it takes.
std::vector<std::string> arguments(FuzzedDataProvider& in) {
    static const char* const words[] = {"check", "create", "restore"};
    std::vector<std::string> args = {"loopwire"};
    if (in.ConsumeIntegralInRange(0, 7) == 0) {
        args.push_back(in.ConsumeRandomLengthString(10));
    } else {
        args.push_back(words[in.ConsumeIntegralInRange(0, 2)]);
    }
    size_t operands = in.ConsumeIntegralInRange<size_t>(0, 3);
    for (size_t i = 0; i < operands; ++i) args.push_back(operand(in));
    return args;
}

// The keys in the order the line holds them.
std::vector<std::string> keysInLineOrder(const std::string& line) {
    std::vector<std::string> keys;
    // The ordered type is needed because plain Json sorts its keys and would give deviceName,
    // deviceUID, installed for a check reply. The line must already be known to parse, as this
    // throws otherwise.
    nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(line);
    for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
    return keys;
}

// Checks run from the general to the particular: one line, valid JSON, an object, a matching kind,
// then the rules of the command. Each step relies on the ones before it, as looking up a key in a
// value that is no object would throw.
void checkReply(const std::string& word, const Reply& reply) {
    if (reply.text.find('\n') != std::string::npos || reply.text.find('\r') != std::string::npos) {
        violated("more than one line", reply);
    }
    Json parsed;
    try {
        parsed = Json::parse(reply.text);
    } catch (const std::exception&) {
        violated("not valid JSON", reply);
    }
    if (!parsed.is_object()) violated("not an object", reply);
    const std::vector<std::string> keys = keysInLineOrder(reply.text);
    const bool isError = keys == std::vector<std::string>{"error"};
    if (isError != (reply.kind == ReplyKind::error)) violated("kind does not match the reply", reply);
    if (isError && !parsed["error"].is_string()) violated("error is no string", reply);
    // An error reply fails here too, since its only key is not one of the three: check must answer
    // even in a world full of faults.
    if (word == "check") {
        if (keys != std::vector<std::string>{"installed", "deviceUID", "deviceName"}) violated("check keys", reply);
        if (!parsed["installed"].is_boolean() || !parsed["deviceUID"].is_string() || !parsed["deviceName"].is_string()) {
            violated("check value types", reply);
        }
    } else if (word == "create") {
        if (isError) {
            const std::string message = parsed["error"];
            if (message != "BlackHole not found" && message != "no default output" &&
                message.rfind("create failed (status ", 0) != 0) {
                violated("create error message", reply);
            }
        } else if (keys != std::vector<std::string>{"deviceID", "originalOutputID", "blackholeUID", "outputSet"} ||
                   !parsed["deviceID"].is_number_unsigned() || !parsed["originalOutputID"].is_number_unsigned() ||
                   !parsed["blackholeUID"].is_string() || !parsed["outputSet"].is_boolean()) {
            violated("create success reply", reply);
        }
    } else if (word == "restore") {
        // Success is compared as whole text, so even a change of spacing fails. Errors other than
        // the usage line are refused, so a failing audio call must not surface as an error reply.
        if (isError ? parsed["error"] != "usage: loopwire restore <originalOutputID> [aggregateID]"
                    : reply.text != R"({"success":true})") {
            violated("restore reply", reply);
        }
    } else if (!isError || parsed["error"] != "usage: loopwire check|create|restore") {
        violated("general usage reply", reply);
    }
}

// The fuzzer's own folder for its world file (and the world's lock and
// temporary files), removed when the fuzzer exits.
std::string worldPath() {
    // Runs once, on the first call, and later inputs reuse the path. The environment is set here,
    // so worldPath must be called before the first dispatch.
    static const std::string path = [] {
        const char* temporary = std::getenv("TMPDIR");
        std::string pattern = std::string(temporary != nullptr && *temporary != '\0' ? temporary : "/tmp") +
                              "/loopwire-fuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        static std::string folder = pattern;
        // The handler captures nothing, as atexit takes a plain function pointer, so folder is
        // static. It is built before the handler is registered and is therefore destroyed after it
        // has run.
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        });
        std::string file = folder + "/world.json";
        setenv("LOOPWIRE_SIM_WORLD", file.c_str(), 1);
        unsetenv("LOOPWIRE_SIM_TRACE");
        return file;
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const std::vector<std::string> args = arguments(in);
    // capture streams until a signal or the end of its input: it is tested
    // by whole runs (tests/capture_test.cpp), not in-process here.
    if (args[1] == "capture") return 0;
    const Json w = world(in);
    // Invalid UTF-8 is replaced because a default dump would throw on it. The temporary stream
    // closes with this statement, so the file is complete before dispatch.
    std::ofstream(worldPath(), std::ios::trunc) << w.dump(-1, ' ', false, Json::error_handler_t::replace);
    simaudio::reset();
    const Reply reply = dispatch(args);
    checkReply(args[1], reply);
    // Counted before the second reset, so that the objects this run left behind are still there to
    // be seen.
    if (simaudio::liveObjects() != 0) violated("CoreFoundation objects left alive", reply);
    simaudio::reset();
    return 0;
}
