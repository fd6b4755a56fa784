// The simulated audio system itself: every later test trusts it.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "simaudio/CoreAudio.h"
#include "simaudio/Files.h"
#include "simaudio/Taps.h"
#include "support/sim_fixture.h"

using namespace testing_support;
using ::testing::ElementsAre;

namespace {

// Packs four characters into one number, the first in the highest byte, so "glob" gives
// 0x676C6F62. The parameter is an array of exactly five chars, four and the terminator, so a code
// of another length does not compile. Going through UInt8 keeps a negative char from spreading its
// sign bits over the other bytes.
constexpr UInt32 fourCC(const char (&c)[5]) {
    return (UInt32(UInt8(c[0])) << 24) | (UInt32(UInt8(c[1])) << 16) | (UInt32(UInt8(c[2])) << 8) | UInt32(UInt8(c[3]));
}

const UInt32 kGlob = fourCC("glob");
const UInt32 kOutp = fourCC("outp");

// Builds a property address from a selector. The defaults, global scope and element 0, are what
// most reads here need; rows that expect a refusal pass another scope or element on purpose.
// Selectors shorter than four letters are padded with a space, as in "uid ".
AudioObjectPropertyAddress at(const char (&selector)[5], UInt32 scope = kGlob, UInt32 element = 0) {
    return {fourCC(selector), scope, element};
}

// Takes the address by value, so a caller can pass the temporary that at() returns even though the
// C call wants a pointer to it.
OSStatus sizeOf(AudioObjectID object, AudioObjectPropertyAddress address, UInt32* bytes) {
    return AudioObjectGetPropertyDataSize(object, &address, 0, nullptr, bytes);
}

// The byte count is a copy: the call gets it as the room available, and what it writes back is
// lost here. A test that checks the count written back must call AudioObjectGetPropertyData
// itself, as the device list test does.
OSStatus getData(AudioObjectID object, AudioObjectPropertyAddress address, UInt32 bytes, void* data) {
    return AudioObjectGetPropertyData(object, &address, 0, nullptr, &bytes, data);
}

// Writes the default output on object 1, the system object. The byte count is a parameter only so
// that a test can send a wrong one; with 2 the call must answer a size error although the id
// behind the pointer is whole.
OSStatus setDefault(AudioObjectID id, UInt32 bytes = 4) {
    AudioObjectPropertyAddress address = at("dOut");
    return AudioObjectSetPropertyData(1, &address, 0, nullptr, bytes, &id);
}

// A string read that releases what it got.
OSStatus readString(AudioObjectID object, const char (&selector)[5], UInt32 bytes = sizeof(CFStringRef)) {
    // Starts as null so that a read that fails without writing leaves nothing to release. The
    // check before CFRelease is needed because a null reference aborts there, and because a
    // successful read can also give null.
    CFStringRef ref = nullptr;
    OSStatus status = getData(object, at(selector), bytes, &ref);
    if (ref != nullptr) CFRelease(ref);
    return status;
}

// The caller owns the result and must release it. The length is passed along, so a zero byte
// inside the text is kept, and text that is not valid UTF-8 gives null instead of a string.
CFStringRef makeString(const std::string& text) {
    return CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                   static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false);
}

// A description as the tool builds it, with a chosen UID and sub-devices.
// Layout: "stacked" and, when given, "master".
struct AggregateLayout {
    // Has the width that kCFNumberSInt64Type names, since createAggregate hands a pointer to this
    // field straight to CFNumberCreate.
    SInt64 stacked = 0;
    const char* master = nullptr;  // null: no "master" entry
};

// Builds the whole description, calls the create function once and returns its status unchanged.
// All objects made on the way are released before it returns, whether creation worked or not, so
// callers can check liveObjects() right afterwards. An empty subUIDs gives an empty "subdevices"
// array, not a missing one.
OSStatus createAggregate(const std::string& uid, const std::vector<std::string>& subUIDs, AudioObjectID* id,
                         const AggregateLayout& layout = {}) {
    std::vector<CFDictionaryRef> subs;
    for (const std::string& sub : subUIDs) {
        CFStringRef value = makeString(sub);
        const void* keys[] = {CFSTR("uid")};
        const void* values[] = {value};
        subs.push_back(CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                                          &kCFTypeDictionaryValueCallBacks));
        // The dictionary retained the string through its value callbacks, so this drops only the
        // reference made by makeString.
        CFRelease(value);
    }
    // CFArrayCreate reads an array of plain const void pointers, so the typed references are
    // copied into one first.
    std::vector<const void*> items(subs.begin(), subs.end());
    CFArrayRef list = CFArrayCreate(nullptr, items.data(), static_cast<CFIndex>(items.size()), &kCFTypeArrayCallBacks);
    // Comes after the array is made: the array's own references now keep the sub-device
    // dictionaries alive.
    for (CFDictionaryRef sub : subs) CFRelease(sub);
    CFStringRef name = makeString("Ovra Audio");
    CFStringRef uidString = makeString(uid);
    SInt64 zero = 0;
    CFNumberRef number = CFNumberCreate(nullptr, kCFNumberSInt64Type, &zero);
    CFNumberRef stacked = CFNumberCreate(nullptr, kCFNumberSInt64Type, &layout.stacked);
    // A string is made even without a master, so that the release loop below never meets a null.
    // Whether it gets into the description is decided by the entry count alone.
    CFStringRef master = makeString(layout.master != nullptr ? layout.master : "");
    // "master" must stay last: with a count of 5 the dictionary takes the first five pairs and
    // leaves that one out. Keys and values are matched by position, so both lists have to change
    // together.
    const void* keys[] = {CFSTR("name"), CFSTR("uid"), CFSTR("private"), CFSTR("stacked"), CFSTR("subdevices"),
                          CFSTR("master")};
    const void* values[] = {name, uidString, number, stacked, list, master};
    CFDictionaryRef description = CFDictionaryCreate(nullptr, keys, values, layout.master != nullptr ? 6 : 5,
                                                     &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    // The description holds its own references by now, so the local ones can go before the create
    // call. CFTypeRef is the common type that lets strings, numbers and the array share one loop.
    for (CFTypeRef held : {CFTypeRef(name), CFTypeRef(uidString), CFTypeRef(number), CFTypeRef(stacked),
                           CFTypeRef(master), CFTypeRef(list)}) {
        CFRelease(held);
    }
    OSStatus status = AudioHardwareCreateAggregateDevice(description, id);
    CFRelease(description);
    return status;
}

// The world most tests start from. Its numbers are relied on below: five devices of 4 bytes make a
// 20-byte device list, the next aggregate gets id 100, and faults are attached by position, where
// 0 is Speakers, 1 is Mic, 3 is BlackHole 2ch and 4 is the aggregate. Inserting or reordering
// devices changes what those tests do. A destroyLatencyMs of 0 makes a destroyed device vanish at
// once.
const Json kWorld = Json::parse(R"({
  "defaultOutput": 41, "nextID": 100, "destroyLatencyMs": 0,
  "devices": [
    {"id": 41, "uid": "Speakers", "name": "Speakers", "output": [2]},
    {"id": 47, "uid": "Mic", "name": "Mic"},
    {"id": 48, "uid": "Silent", "name": "Silent", "output": [0]},
    {"id": 52, "uid": "BlackHole2ch_UID", "name": "BlackHole 2ch", "output": [2]},
    {"id": 60, "uid": "com.ovra.audio", "name": "Ovra Audio", "output": [2, 2],
     "aggregate": {"private": 0, "stacked": 0, "subdevices": ["Speakers", "BlackHole2ch_UID"]}}
  ]})");

// Works on a copy, so the shared kWorld stays as it is for the next caller. An existing value
// under the key is replaced.
Json withKey(Json world, const std::string& key, Json value) {
    world[key] = std::move(value);
    return world;
}

// The index is the position in "devices", not a device id: 3 means id 52 in kWorld. The "faults"
// object does not exist there yet and comes into being through the subscript.
Json withDeviceFault(Json world, size_t index, const std::string& key, Json value) {
    world["devices"][index]["faults"][key] = std::move(value);
    return world;
}

// One row of the table: a world, a call made in it and the status that call must return. The name
// serves both as the printed value and, after its punctuation is replaced, as part of the test's
// name, so it has to stay unique in that form.
struct Rule {
    const char* name;
    Json world;
    // Runs after the world is loaded, and may make several calls; only the status it returns is
    // compared.
    std::function<OSStatus()> call;
    OSStatus expected;
};

// GoogleTest uses this to print a parameter in messages; without it a Rule would be shown as a
// dump of its bytes.
std::ostream& operator<<(std::ostream& out, const Rule& rule) { return out << rule.name; }

// Out-values of the calls in the table below.
UInt32 scratchBytes = 0;
// Global so that lambdas without captures can write to it. It outlives one row, but only the last
// row reads it, right after its own createAggregate call has filled it.
AudioObjectID scratchID = 0;

// Lists the rows for AnsweringRule. Rows start from kWorld or a changed copy, so what one destroys
// or creates is not there in the next. Where a state must last, as in "destroy twice while the
// destruction completes", the latency is 60000 ms, far longer than the two calls take; with
// kWorld's latency of 0 the device would already be gone. Fault rows pick a call that would
// otherwise succeed, so the status can come only from the fault.
std::vector<Rule> answeringRules() {
    // Statuses are spelled out as numbers here, so a constant changed in the simulator's headers
    // would not change what the rows expect along with it.
    const OSStatus stop = 0x73746F70, what = 0x77686174, who = 0x77686F3F, siz = 0x2173697A, nope = 0x6E6F7065,
                   obj = 0x216F626A, dev = 0x21646576;
    Json faults = Json::object();
    // Puts a single fault under the world's top-level "faults", where faults of system-wide calls
    // go. Faults of one device sit in that device's entry and come from withDeviceFault.
    auto systemFault = [](const char* key, OSStatus status) {
        return withKey(kWorld, "faults", Json{{key, status}});
    };
    (void)faults;
    (void)what;
    return {
        {"unknown object", kWorld, [] { return readString(9, "uid "); }, obj},
        {"system object without the selector", kWorld, [] { return sizeOf(1, at("abcd"), &scratchBytes); }, who},
        {"system property in another scope", kWorld, [] { return sizeOf(1, at("dev#", kOutp), &scratchBytes); }, who},
        {"device property on element 1", kWorld, [] { CFStringRef s = nullptr; return getData(41, at("uid ", kGlob, 1), 8, &s); }, who},
        {"stream configuration in global scope", kWorld, [] { return sizeOf(41, at("slay"), &scratchBytes); }, who},
        {"device lacks the selector", kWorld, [] { return sizeOf(41, at("dOut"), &scratchBytes); }, who},
        {"string read into 4 scratchBytes", kWorld, [] { return readString(41, "uid ", 4); }, siz},
        {"default output read into 2 scratchBytes", kWorld, [] { return getData(1, at("dOut"), 2, &scratchID); }, siz},
        {"stream read smaller than the list", kWorld, [] { AudioBufferList list; return getData(60, at("slay", kOutp), sizeof list, &list); }, siz},
        {"set default with 2 scratchBytes", kWorld, [] { return setDefault(52, 2); }, siz},
        {"set default to no device", kWorld, [] { return setDefault(99); }, dev},
        {"set default to an input-only device", kWorld, [] { return setDefault(47); }, nope},
        {"set default to a device with 0 channels", kWorld, [] { return setDefault(48); }, nope},
        {"set default succeeds", kWorld, [] { return setDefault(52); }, 0},
        {"set a device's UID", kWorld, [] { AudioObjectPropertyAddress a = at("uid "); CFStringRef s = nullptr; return AudioObjectSetPropertyData(41, &a, 0, nullptr, 8, &s); }, nope},
        {"destroy 0", kWorld, [] { return AudioHardwareDestroyAggregateDevice(0); }, obj},
        {"destroy no device", kWorld, [] { return AudioHardwareDestroyAggregateDevice(99); }, obj},
        {"destroy a device that is no aggregate", kWorld, [] { return AudioHardwareDestroyAggregateDevice(41); }, nope},
        {"destroy an aggregate", kWorld, [] { return AudioHardwareDestroyAggregateDevice(60); }, 0},
        {"destroy twice while the destruction completes", withKey(kWorld, "destroyLatencyMs", 60000),
         [] { AudioHardwareDestroyAggregateDevice(60); return AudioHardwareDestroyAggregateDevice(60); }, obj},
        {"make a device being destroyed the default", withKey(kWorld, "destroyLatencyMs", 60000),
         [] { AudioHardwareDestroyAggregateDevice(60); return setDefault(60); }, obj},
        {"create with a UID in use", kWorld, [] { return createAggregate("com.ovra.audio", {"Speakers"}, &scratchID); }, nope},
        {"create with the UID of a device being destroyed", withKey(kWorld, "destroyLatencyMs", 60000),
         [] { AudioHardwareDestroyAggregateDevice(60); return createAggregate("com.ovra.audio", {"Speakers"}, &scratchID); }, nope},
        {"create from a string", kWorld, [] { return AudioHardwareCreateAggregateDevice(reinterpret_cast<CFDictionaryRef>(CFSTR("uid")), &scratchID); }, -50},
        {"create without a uid", kWorld, [] {
             // The list is empty but well formed, and an empty list alone is accepted elsewhere in
             // these tests, so the missing "uid" is what has to cause the -50.
             CFArrayRef none = CFArrayCreate(nullptr, nullptr, 0, &kCFTypeArrayCallBacks);
             const void* keys[] = {CFSTR("subdevices")};
             const void* values[] = {none};
             CFDictionaryRef d = CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
             OSStatus status = AudioHardwareCreateAggregateDevice(d, &scratchID);
             CFRelease(d);
             CFRelease(none);
             return status; }, -50},
        {"create with sub-devices that are strings", kWorld, [] {
             // Here "uid" is present and the list is an array, but its item is a bare string where
             // a dictionary with a "uid" belongs.
             const void* items[] = {CFSTR("Speakers")};
             CFArrayRef list = CFArrayCreate(nullptr, items, 1, &kCFTypeArrayCallBacks);
             const void* keys[] = {CFSTR("uid"), CFSTR("subdevices")};
             // The CFSTR strings are constants and need no release; only the list and the
             // dictionary were created here.
             const void* values[] = {CFSTR("x"), list};
             CFDictionaryRef d = CFDictionaryCreate(nullptr, keys, values, 2, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
             OSStatus status = AudioHardwareCreateAggregateDevice(d, &scratchID);
             CFRelease(d);
             CFRelease(list);
             return status; }, -50},
        {"create succeeds", kWorld, [] { return createAggregate("x.y", {"Speakers"}, &scratchID); }, 0},
        {"fault defaultOutputGet", systemFault("defaultOutputGet", -50), [] { return getData(1, at("dOut"), 4, &scratchID); }, -50},
        {"fault defaultOutputSet", systemFault("defaultOutputSet", stop), [] { return setDefault(52); }, stop},
        {"fault devicesSize", systemFault("devicesSize", who), [] { return sizeOf(1, at("dev#"), &scratchBytes); }, who},
        {"fault devicesGet", systemFault("devicesGet", obj), [] { AudioObjectID ids[5]; return getData(1, at("dev#"), sizeof ids, ids); }, obj},
        {"fault create", systemFault("create", 1), [] { return createAggregate("x.y", {"Speakers"}, &scratchID); }, 1},
        {"fault destroy", systemFault("destroy", -50), [] { return AudioHardwareDestroyAggregateDevice(60); }, -50},
        {"fault as a four-character code", withKey(kWorld, "faults", Json{{"destroy", "!dev"}}), [] { return AudioHardwareDestroyAggregateDevice(60); }, dev},
        {"device fault uid", withDeviceFault(kWorld, 0, "uid", who), [] { return readString(41, "uid "); }, who},
        {"device fault name", withDeviceFault(kWorld, 0, "name", -50), [] { return readString(41, "lnam"); }, -50},
        {"device fault outputSize", withDeviceFault(kWorld, 0, "outputSize", stop), [] { return sizeOf(41, at("slay", kOutp), &scratchBytes); }, stop},
        {"device fault outputGet", withDeviceFault(kWorld, 0, "outputGet", obj), [] { unsigned char b[64]; return getData(41, at("slay", kOutp), sizeof b, b); }, obj},
        {"device fault setDefault", withDeviceFault(kWorld, 3, "setDefault", -50), [] { return setDefault(52); }, -50},
        {"sub-device list of a device that is no aggregate", kWorld, [] { CFArrayRef a = nullptr; return getData(41, at("grup"), 8, &a); }, who},
        {"sub-device list in the output scope", kWorld, [] { return sizeOf(60, at("grup", kOutp), &scratchBytes); }, who},
        {"sub-device list read into 4 scratchBytes", kWorld, [] { CFArrayRef a = nullptr; return getData(60, at("grup"), 4, &a); }, siz},
        {"device fault subdevices on the read", withDeviceFault(kWorld, 4, "subdevices", who), [] { CFArrayRef a = nullptr; return getData(60, at("grup"), 8, &a); }, who},
        {"device fault subdevices on the size", withDeviceFault(kWorld, 4, "subdevices", -50), [] { return sizeOf(60, at("grup"), &scratchBytes); }, -50},
        {"new aggregate refuses to be default during createLatencyMs", withKey(kWorld, "createLatencyMs", 60000),
         [] { createAggregate("x.y", {"Speakers"}, &scratchID); return setDefault(scratchID); }, nope},
    };
}

// Joins the fixture that loads worlds with a Rule as parameter, so the rows run as separate tests
// with their own names.
class AnsweringRule : public SimTest, public ::testing::WithParamInterface<Rule> {};

// The world has to be loaded before the call, since the row's call reads the simulator's state. A
// wrong status does not stop the test, so the leak check still runs.
TEST_P(AnsweringRule, GivesItsStatusAndLeavesNothingAlive) {
    load(GetParam().world);
    EXPECT_EQ(GetParam().call(), GetParam().expected);
    // Holds for refused calls too: neither the simulator nor the helpers may keep an object when a
    // call fails halfway.
    EXPECT_EQ(simaudio::liveObjects(), 0);
}

// Lists the parameters when tests are registered, and turns row names into test names.
INSTANTIATE_TEST_SUITE_P(Rules, AnsweringRule, ::testing::ValuesIn(answeringRules()),
                         [](const auto& info) {
                             std::string name;
                             // A test name may contain only letters, digits and underscores, so
                             // "destroy 0" becomes "destroy_0". The cast matters because isalnum
                             // is undefined for a negative char.
                             for (char c : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

// The texts are, in turn, an empty file, cut-off JSON, an array instead of an object, a device
// without the fields it needs, two devices with one id, and a uid of the wrong type. In all these
// cases queries, changes, creation and destruction must give the same status rather than work on
// half a world.
TEST_F(SimTest, MissingOrMalformedWorldStopsEveryCallAndSaysWhy) {
    for (const char* text : {"", "{", "[1,2]", R"({"devices":[{"id":1}]})", R"({"devices":[{"id":5},{"id":5}]})",
                             R"({"devices":[{"id":5,"uid":7}]})"}) {
        SCOPED_TRACE(text);
        load(kWorld);
        // Overwrites the file that load() has just written, before any audio call has read it. The
        // stream is a temporary, closed at the end of the statement, so the text is on disk when
        // the next call looks.
        std::ofstream(worldPath(), std::ios::trunc) << text;
        UInt32 bytes = 0;
        AudioObjectID id = 0;
        EXPECT_EQ(sizeOf(1, at("dev#"), &bytes), kAudioHardwareNotRunningError);
        EXPECT_EQ(getData(1, at("dOut"), 4, &id), kAudioHardwareNotRunningError);
        EXPECT_EQ(setDefault(41), kAudioHardwareNotRunningError);
        EXPECT_EQ(AudioHardwareDestroyAggregateDevice(60), kAudioHardwareNotRunningError);
        EXPECT_EQ(createAggregate("x", {}, &id), kAudioHardwareNotRunningError);
        std::vector<Json> trace = finishTrace();
        ASSERT_FALSE(trace.empty());
        // The reason must come first in the trace, ahead of the calls it stopped, and the trace
        // must still be closed by an "end" line.
        EXPECT_EQ(trace.front()["op"], "error");
        EXPECT_THAT(trace.front()["what"].get<std::string>(), ::testing::HasSubstr("world"));
        EXPECT_EQ(trace.back()["op"], "end");
    }
    load(kWorld);
    // The last case: the file does not exist at all, which has to give the same status as a
    // malformed one.
    std::filesystem::remove(worldPath());
    UInt32 bytes = 0;
    EXPECT_EQ(sizeOf(1, at("dev#"), &bytes), kAudioHardwareNotRunningError);
}

// Covers a buffer smaller than the list, then a world whose reported size and delivered list
// disagree, as a client meets it when devices change between the two calls.
TEST_F(SimTest, DeviceListFillsWholeIdsAndReportsWhatItFilled) {
    load(kWorld);
    UInt32 bytes = 0;
    ASSERT_EQ(sizeOf(1, at("dev#"), &bytes), 0);
    EXPECT_EQ(bytes, 20u);
    AudioObjectID ids[5] = {};
    // The read is made directly, not through getData, because the test needs the byte count that
    // the call writes back.
    AudioObjectPropertyAddress address = at("dev#");
    bytes = 11;  // room for two whole ids
    ASSERT_EQ(AudioObjectGetPropertyData(1, &address, 0, nullptr, &bytes, ids), 0);
    // 11 bytes hold two whole ids of 4 bytes, so 8 are reported and the remaining 3 stay unused.
    EXPECT_EQ(bytes, 8u);
    EXPECT_THAT(ids, ElementsAre(41, 47, 0, 0, 0));

    // The two faults act on different calls: the size becomes 20 + 2 = 22 bytes, which is no
    // multiple of 4, while the read gives 5 - 2 = 3 ids, or 12 bytes, although the buffer has room
    // for six.
    load(withKey(kWorld, "faults", Json{{"devicesSizeExtraBytes", 2}, {"devicesShortBy", 2}}));
    ASSERT_EQ(sizeOf(1, at("dev#"), &bytes), 0);
    EXPECT_EQ(bytes, 22u);
    AudioObjectID more[6] = {};
    bytes = sizeof more;
    ASSERT_EQ(AudioObjectGetPropertyData(1, &address, 0, nullptr, &bytes, more), 0);
    EXPECT_EQ(bytes, 12u);
    EXPECT_THAT(more, ElementsAre(41, 47, 48, 0, 0, 0));
}

// Checks a device with two output buffers, one with no input, and one whose reported size is
// forced to 0.
TEST_F(SimTest, StreamConfigurationIsABufferListOfTheOutputChannels) {
    // Position 1 is the Mic, id 47. Only the last part of the test touches it, so the fault does
    // not disturb the other reads.
    load(withDeviceFault(kWorld, 1, "outputSizeBytes", 0));
    // The bytes before the first buffer. AudioBufferList is declared with one buffer inside, so
    // sizeof would count one too many; with 8-byte pointers the list of two is 8 + 2 * 16 = 40
    // bytes.
    const UInt32 header = offsetof(AudioBufferList, mBuffers);
    UInt32 bytes = 99;
    ASSERT_EQ(sizeOf(60, at("slay", kOutp), &bytes), 0);
    EXPECT_EQ(bytes, header + 2 * sizeof(AudioBuffer));
    // Storage made of AudioBufferList elements has the alignment the list needs, and four of them
    // are more than the 40 bytes read.
    std::vector<AudioBufferList> storage(4);
    ASSERT_EQ(getData(60, at("slay", kOutp), bytes, storage.data()), 0);
    // Read through a pointer because mBuffers is declared with a length of one, while the second
    // buffer lies right behind the first.
    const AudioBuffer* buffers = storage[0].mBuffers;
    EXPECT_EQ(storage[0].mNumberBuffers, 2u);
    EXPECT_EQ(buffers[0].mNumberChannels, 2u);
    EXPECT_EQ(buffers[1].mNumberChannels, 2u);

    ASSERT_EQ(sizeOf(41, at("slay", fourCC("inpt")), &bytes), 0);
    // A scope without streams still answers with a list: the header alone, with a buffer count of
    // 0. A size of 0 comes only from the fault below.
    EXPECT_EQ(bytes, header);
    ASSERT_EQ(getData(41, at("slay", fourCC("inpt")), bytes, storage.data()), 0);
    EXPECT_EQ(storage[0].mNumberBuffers, 0u);

    ASSERT_EQ(sizeOf(47, at("slay", kOutp), &bytes), 0);  // the outputSizeBytes fault
    EXPECT_EQ(bytes, 0u);
}

// A successful read can give a null reference, an empty string or a real one, and a client must
// tell these apart before it releases anything.
TEST_F(SimTest, StringsComeBackAsNewReferencesOrNull) {
    Json world = kWorld;
    // The uid is present but null, and the name of the same device is removed altogether; both
    // must read as success with a null reference.
    world["devices"][0]["uid"] = nullptr;
    world["devices"][0].erase("name");
    world["devices"][1]["name"] = "";
    // Three UTF-16 units with an unpaired surrogate in the middle. The length of 3 below shows
    // that the unit is neither dropped nor merged.
    world["devices"][2]["name"] = Json{{"utf16", {0x41, 0xD800, 0x42}}};
    load(world);
    // A marker that is not null, so that finding null afterwards proves the call wrote it. It is
    // no object and must never be released.
    CFStringRef ref = reinterpret_cast<CFStringRef>(1);
    ASSERT_EQ(getData(41, at("uid "), 8, &ref), 0);
    EXPECT_EQ(ref, nullptr);
    ref = reinterpret_cast<CFStringRef>(1);
    ASSERT_EQ(getData(41, at("lnam"), 8, &ref), 0);
    EXPECT_EQ(ref, nullptr);
    ASSERT_EQ(getData(47, at("lnam"), 8, &ref), 0);
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(CFStringGetLength(ref), 0);
    // The empty string is an object like any other and belongs to the caller until released,
    // unlike the two null answers before it.
    EXPECT_EQ(simaudio::liveObjects(), 1);
    CFRelease(ref);
    ASSERT_EQ(getData(48, at("lnam"), 8, &ref), 0);
    EXPECT_EQ(CFStringGetLength(ref), 3);
    CFRelease(ref);
    EXPECT_EQ(simaudio::liveObjects(), 0);
}

// Compares an aggregate described in the world with one made by a call. "Gone" names no device but
// must still be listed, in its place, because the list gives back what was asked for and not what
// exists.
TEST_F(SimTest, SubDeviceListIsANewArrayOfStringsInOrder) {
    load(kWorld);
    AudioObjectID made = 0;
    ASSERT_EQ(createAggregate("x.y", {"Gone", "Speakers"}, &made), 0);
    for (auto [id, expected] : {std::pair<AudioObjectID, std::vector<std::string>>{60, {"Speakers", "BlackHole2ch_UID"}},
                                {made, {"Gone", "Speakers"}}}) {
        UInt32 bytes = 0;
        ASSERT_EQ(sizeOf(id, at("grup"), &bytes), 0);
        // The property is a single reference, so its size is that of a pointer, however many
        // sub-devices there are.
        EXPECT_EQ(bytes, sizeof(CFArrayRef));
        CFArrayRef list = nullptr;
        ASSERT_EQ(getData(id, at("grup"), sizeof list, &list), 0);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(CFGetTypeID(list), CFArrayGetTypeID());
        std::vector<std::string> uids;
        for (CFIndex i = 0; i < CFArrayGetCount(list); ++i) {
            // Borrowed from the array, not owned: it must not be released here, and it may not be
            // used once the list has gone.
            CFTypeRef item = CFArrayGetValueAtIndex(list, i);
            ASSERT_EQ(CFGetTypeID(item), CFStringGetTypeID());
            char text[64];
            ASSERT_TRUE(CFStringGetCString(static_cast<CFStringRef>(item), text, sizeof text, kCFStringEncodingUTF8));
            uids.push_back(text);
        }
        EXPECT_EQ(uids, expected);
        // If both types shared one id, the type checks above would pass for the wrong kind of
        // object.
        EXPECT_NE(CFArrayGetTypeID(), CFStringGetTypeID());
        CFRelease(list);  // the strings go with it
        EXPECT_EQ(simaudio::liveObjects(), 0);
    }
}

TEST(SimStrings, LengthBasedConversionKeepsU0000) {
    // The explicit length of 5 is needed, as the constructor would otherwise stop at the zero byte
    // after "a". The five bytes are a, zero, b and the two that encode é, which makes four UTF-16
    // units.
    const std::string text("a\0b\xC3\xA9", 5);
    CFStringRef string = makeString(text);
    EXPECT_EQ(CFStringGetLength(string), 4);
    // The bound is three bytes for a UTF-16 unit, 4 * 3 = 12, not the 5 bytes this string really
    // takes.
    EXPECT_EQ(CFStringGetMaximumSizeForEncoding(4, kCFStringEncodingUTF8), 12);
    CFIndex used = 0;
    // Without a buffer the call only measures: it returns the 4 units converted and puts the 5
    // bytes they need in used.
    EXPECT_EQ(CFStringGetBytes(string, CFRangeMake(0, 4), kCFStringEncodingUTF8, 0, false, nullptr, 0, &used), 4);
    EXPECT_EQ(used, 5);
    // Filled with 'x' so that bytes left unwritten would show up in the comparison, above all
    // where the zero byte belongs.
    std::string out(5, 'x');
    CFStringGetBytes(string, CFRangeMake(0, 4), kCFStringEncodingUTF8, 0, false, reinterpret_cast<UInt8*>(out.data()), 5, &used);
    EXPECT_EQ(out, text);
    // A buffer one byte short of the last character stops before it, whole.
    EXPECT_EQ(CFStringGetBytes(string, CFRangeMake(0, 4), kCFStringEncodingUTF8, 0, false, reinterpret_cast<UInt8*>(out.data()), 4, &used), 3);
    // After a, zero and b one byte is left, but é needs two, so nothing of it is written. The unit
    // count and the byte count agree at 3 here because these characters take one byte each.
    EXPECT_EQ(used, 3);
    CFRelease(string);
}

TEST(SimStrings, UnpairedSurrogateIsRefusedStrictlyAndReplacedByLossByte) {
    // This test does not use the SimTest fixture, so it clears the simulator itself before naming
    // its own world, and once more at the end before it removes the variable.
    simaudio::reset();
    // Only a world can carry an unpaired surrogate; make one in memory.
    TempDir dir;
    // Five UTF-16 units: H, the lone low surrogate 0xDC00, i, and the pair 0xD83D 0xDE00, which is
    // the single character U+1F600.
    std::ofstream(dir.file("w.json")) << R"({"devices":[{"id":5,"uid":{"utf16":[72,56320,105,55357,56832]}}]})";
    ::setenv("LOOPWIRE_SIM_WORLD", dir.file("w.json").c_str(), 1);
    CFStringRef string = nullptr;
    ASSERT_EQ(getData(5, at("uid "), 8, &string), 0);
    ASSERT_NE(string, nullptr);
    EXPECT_EQ(CFStringGetLength(string), 5);
    CFIndex used = 0;
    // With a loss byte of 0 the conversion stops at the first unit it cannot encode. Only H comes
    // before it, hence one unit and one byte.
    EXPECT_EQ(CFStringGetBytes(string, CFRangeMake(0, 5), kCFStringEncodingUTF8, 0, false, nullptr, 0, &used), 1);
    EXPECT_EQ(used, 1);
    char buffer[32];
    // This call has no loss byte to fall back on, so it refuses the string as a whole although the
    // buffer is big enough.
    EXPECT_FALSE(CFStringGetCString(string, buffer, sizeof buffer, kCFStringEncodingUTF8));
    std::string out(16, '\0');
    // All five units count as converted now: the lone one becomes '?', and the pair becomes one
    // character of four bytes. That makes 1 + 1 + 1 + 4 = 7 bytes in used.
    EXPECT_EQ(CFStringGetBytes(string, CFRangeMake(0, 5), kCFStringEncodingUTF8, '?', false,
                               reinterpret_cast<UInt8*>(out.data()), 16, &used), 5);
    // Cuts off the unused rest of the 16 bytes, which would make the comparison fail.
    out.resize(static_cast<size_t>(used));
    EXPECT_EQ(out, "H?i\xF0\x9F\x98\x80");
    CFRelease(string);
    simaudio::reset();
    ::unsetenv("LOOPWIRE_SIM_WORLD");
}

// The text has five characters but six bytes, and the terminator takes one more: 6 is refused, 7
// is just enough.
TEST(SimStrings, CStringNeedsRoomForTheTerminator) {
    CFStringRef string = makeString("h\xC3\xA9llo");  // 6 bytes
    char buffer[8];
    EXPECT_FALSE(CFStringGetCString(string, buffer, 6, kCFStringEncodingUTF8));
    ASSERT_TRUE(CFStringGetCString(string, buffer, 7, kCFStringEncodingUTF8));
    EXPECT_STREQ(buffer, "h\xC3\xA9llo");
    CFRelease(string);
    // 0xC3 opens a two-byte sequence that never ends. The result is null, so there is nothing to
    // release.
    EXPECT_EQ(makeString("\xC3"), nullptr);  // bytes that are no UTF-8
}

TEST(SimObjects, ContainersRetainWhatTheyHoldAndReleaseItWhenTheyGo) {
    // Counts are compared with this starting value instead of 0, because the test loads no world
    // and does not reset the simulator first.
    const long before = simaudio::liveObjects();
    CFStringRef value = makeString("v");
    SInt64 seven = 7;
    CFNumberRef number = CFNumberCreate(nullptr, kCFNumberSInt64Type, &seven);
    const void* items[] = {value, number};
    CFArrayRef array = CFArrayCreate(nullptr, items, 2, &kCFTypeArrayCallBacks);
    const void* keys[] = {CFSTR("list")};
    const void* values[] = {array};
    CFDictionaryRef dictionary = CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                                                    &kCFTypeDictionaryValueCallBacks);
    // The creator's references go while the containers still stand. If a container failed to
    // retain its contents, the count below would already have dropped.
    CFRelease(value);
    CFRelease(number);
    CFRelease(array);
    // The four are the string, the number, the array and the dictionary. The CFSTR key is a
    // constant and is not counted.
    EXPECT_EQ(simaudio::liveObjects(), before + 4);  // all held by the dictionary
    CFMutableDictionaryRef mutableOne = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                                  &kCFTypeDictionaryValueCallBacks);
    CFDictionarySetValue(mutableOne, CFSTR("d"), dictionary);
    CFDictionarySetValue(mutableOne, CFSTR("d"), dictionary);  // replacing keeps one reference
    CFRelease(dictionary);
    // The fifth is the mutable dictionary. It now holds the only reference to the other one, so a
    // reference too many from the second set would keep objects alive after its release below.
    EXPECT_EQ(simaudio::liveObjects(), before + 5);
    CFRelease(mutableOne);
    // One release brings down the whole chain: mutable dictionary, dictionary, array, then string
    // and number.
    EXPECT_EQ(simaudio::liveObjects(), before);
    CFRelease(CFSTR("constant"));  // constants are never released
    EXPECT_EQ(simaudio::liveObjects(), before);
}

using SimObjectsDeathTest = SimTest;

// EXPECT_DEATH runs its block in a child process, so the abort does not end the test. GoogleTest
// runs suites whose name ends in DeathTest before the others, which is why the fixture has an
// alias.
TEST_F(SimObjectsDeathTest, DoubleReleaseIsTracedAndAborts) {
    load(kWorld);
    EXPECT_DEATH(
        {
            CFStringRef string = makeString("x");
            CFRelease(string);
            CFRelease(string);
        },
        "");
    // Reads the file directly, since the lines come from the child. The error line has to reach
    // the disk before the abort, and it is the last one: a process that aborts writes no "end"
    // line.
    std::vector<Json> trace = readTrace(tracePath());
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.back()["op"], "error");
    EXPECT_THAT(trace.back()["what"].get<std::string>(), ::testing::HasSubstr("double release"));
    EXPECT_DEATH(CFRelease(nullptr), "");
}

// The string is deliberately still held when the trace is finished, so the closing line must
// report one live object.
TEST_F(SimTest, EndLineCountsWhatIsStillAlive) {
    load(kWorld);
    CFStringRef kept = nullptr;
    ASSERT_EQ(getData(41, at("uid "), 8, &kept), 0);
    std::vector<Json> trace = finishTrace();
    ASSERT_FALSE(trace.empty());
    // Compares only from the "op" field on, because the time in front of it differs from run to
    // run.
    EXPECT_EQ(trace.back().dump().substr(trace.back().dump().find(",\"op\"")), R"(,"op":"end","live":1})");
}

// Makes one call for each kind of trace line it checks and compares the text of the lines, so a
// changed field name, order or number format fails the test. Anything that reads traces depends on
// this format.
TEST_F(SimTest, TraceLinesCarryTheirFieldsInOrder) {
    load(withKey(kWorld, "files", Json::array({"/present"})));
    UInt32 bytes = 0;
    sizeOf(1, at("dev#"), &bytes);
    readString(52, "lnam");
    setDefault(52);
    AudioObjectID id = 0;
    AudioHardwareDestroyAggregateDevice(60);
    // Can take the UID of the aggregate destroyed just before because kWorld's destroyLatencyMs is
    // 0; with a latency this line would record a refusal.
    createAggregate("com.ovra.audio", {"Speakers", "BlackHole2ch_UID"}, &id);
    SimFileExistsAtPath("/present");
    SimFileExistsAtPath("/absent");
    std::vector<Json> trace = finishTrace();
    std::vector<std::string> lines;
    int64_t last = -1;
    for (Json& line : trace) {
        ASSERT_TRUE(line["t"].is_number_integer());
        // Times may repeat but never run backwards. Once checked, the time is set to 0 so that the
        // rest of the line can be compared as fixed text.
        EXPECT_GE(line["t"].get<int64_t>(), last);
        last = line["t"].get<int64_t>();
        line["t"] = 0;
        lines.push_back(line.dump());
    }
    EXPECT_THAT(lines, ElementsAre(
        R"({"t":0,"op":"size","object":1,"selector":"dev#","scope":"glob","element":0,"qualifierSize":0,"status":0,"bytes":20})",
        R"({"t":0,"op":"get","object":52,"selector":"lnam","scope":"glob","element":0,"qualifierSize":0,"bytes":8,"status":0})",
        R"({"t":0,"op":"set","object":1,"selector":"dOut","scope":"glob","element":0,"qualifierSize":0,"bytes":4,"value":52,"status":0})",
        R"({"t":0,"op":"destroy","id":60,"status":0})",
        R"({"t":0,"op":"create","description":{"name":"Ovra Audio","uid":"com.ovra.audio","private":{"SInt64":0},"stacked":{"SInt64":0},"subdevices":[{"uid":"Speakers"},{"uid":"BlackHole2ch_UID"}]},"status":0,"id":100})",
        R"({"t":0,"op":"exists","path":"/present","result":true})",
        R"({"t":0,"op":"exists","path":"/absent","result":false})",
        R"({"t":0,"op":"end","live":0})"));
}

// The world file is rewritten after each change, so what the simulator does not understand has to
// survive, as well as what it changed itself.
TEST_F(SimTest, WorldRoundTripKeepsUnknownKeysAndRecordsChanges) {
    Json world = kWorld;
    world["comment"] = "kept";
    world["devices"][0]["colour"] = "blue";
    // A lone surrogate has no UTF-8 form. It must be written back as the list of units it was read
    // from, or the name would be altered by an unrelated change.
    world["devices"][2]["name"] = Json{{"utf16", {0xDC00}}};
    load(world);
    ASSERT_EQ(setDefault(52), 0);
    AudioObjectID id = 0;
    // "gone" matches no device: it adds nothing to the outputs but stays in the recorded list,
    // between the other two.
    ASSERT_EQ(createAggregate("x.y", {"Speakers", "gone", "BlackHole2ch_UID"}, &id), 0);
    EXPECT_EQ(id, 100u);
    ASSERT_EQ(AudioHardwareDestroyAggregateDevice(60), 0);  // latency 0: gone at once
    Json after = worldOnDisk();
    EXPECT_EQ(after["comment"], "kept");
    EXPECT_EQ(after["devices"][0]["colour"], "blue");
    EXPECT_EQ(after["devices"][2]["name"], (Json{{"utf16", {0xDC00}}}));
    EXPECT_EQ(after["defaultOutput"], 52);
    EXPECT_EQ(after["nextID"], 101);
    // Five devices, plus the one created, minus the one destroyed. New devices go to the end, so
    // the new one is at position 4 after aggregate 60 has left.
    ASSERT_EQ(after["devices"].size(), 5u);
    const Json& made = after["devices"][4];
    EXPECT_EQ(made["id"], 100);
    EXPECT_EQ(made["uid"], "x.y");
    EXPECT_EQ(made["name"], "Ovra Audio");
    EXPECT_EQ(made["output"], Json::array({2, 2}));  // the sub-devices that exist
    EXPECT_EQ(made["aggregate"], (Json{{"private", 0}, {"stacked", 0},
                                       {"subdevices", {"Speakers", "gone", "BlackHole2ch_UID"}}}));
    // The next run reads back what this one wrote.
    load(after);
    AudioObjectID ids[8] = {};
    EXPECT_EQ(getData(1, at("dev#"), sizeof ids, ids), 0);
    // The buffer has room for eight ids; only the first five are compared, as there are five
    // devices.
    EXPECT_THAT(std::vector<AudioObjectID>(ids, ids + 5), ElementsAre(41, 47, 48, 52, 100));
    ASSERT_EQ(createAggregate("z", {}, &id), 0);
    EXPECT_EQ(id, 101u);  // ids are never reused
}

// Side by side, an aggregate has its sub-devices' buffers in order; stacked,
// those of its main sub-device, or of its first that exists.
struct OutputCase {
    const char* name;
    AggregateLayout layout;
    std::vector<std::string> subdevices;
    // The channel count of each output buffer the new aggregate must have, in order.
    Json output;
    // The "aggregate" entry as it must appear in the world file. It repeats the request: "master"
    // appears when it was given, even if the layout is not stacked or no such device exists.
    Json recorded;
};

// Lets GoogleTest print the case by its name in messages.
std::ostream& operator<<(std::ostream& out, const OutputCase& c) { return out << c.name; }

class AggregateOutput : public SimTest, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(AggregateOutput, FollowsTheLayout) {
    Json world = kWorld;
    // Speakers gets 8 channels instead of 2. With 2 channels on both devices, a stacked result
    // could not show which sub-device it was taken from.
    world["devices"][0]["output"] = {8};
    load(world);
    AudioObjectID id = 0;
    ASSERT_EQ(createAggregate("x.y", GetParam().subdevices, &id, GetParam().layout), 0);
    const Json after = worldOnDisk();
    // The newest device is the last in the list.
    const Json& made = after["devices"].back();
    EXPECT_EQ(made["output"], GetParam().output);
    EXPECT_EQ(made["aggregate"], GetParam().recorded);
}

// Side by side gives the buffers of both devices, {8, 2}. In "stacked_main_second" the master wins
// over the order, so the result is {8} although BlackHole comes first. In "stacked_main_gone"
// neither "gone" nor "missing" exists, so BlackHole, the first that does, gives {2}. With no
// existing sub-device the output is empty, yet creation succeeds. The case names are valid test
// names already and are used unchanged.
INSTANTIATE_TEST_SUITE_P(
    Layouts, AggregateOutput,
    ::testing::Values(
        OutputCase{"side_by_side", {0, nullptr}, {"Speakers", "BlackHole2ch_UID"}, {8, 2},
                   Json::parse(R"({"private":0,"stacked":0,"subdevices":["Speakers","BlackHole2ch_UID"]})")},
        OutputCase{"side_by_side_keeps_master", {0, "BlackHole2ch_UID"}, {"Speakers", "BlackHole2ch_UID"}, {8, 2},
                   Json::parse(R"({"private":0,"stacked":0,"master":"BlackHole2ch_UID","subdevices":["Speakers","BlackHole2ch_UID"]})")},
        OutputCase{"stacked_main_first", {1, "Speakers"}, {"Speakers", "BlackHole2ch_UID"}, {8},
                   Json::parse(R"({"private":0,"stacked":1,"master":"Speakers","subdevices":["Speakers","BlackHole2ch_UID"]})")},
        OutputCase{"stacked_main_second", {1, "Speakers"}, {"BlackHole2ch_UID", "Speakers"}, {8},
                   Json::parse(R"({"private":0,"stacked":1,"master":"Speakers","subdevices":["BlackHole2ch_UID","Speakers"]})")},
        OutputCase{"stacked_main_gone", {1, "gone"}, {"missing", "BlackHole2ch_UID", "Speakers"}, {2},
                   Json::parse(R"({"private":0,"stacked":1,"master":"gone","subdevices":["missing","BlackHole2ch_UID","Speakers"]})")},
        OutputCase{"stacked_without_master", {1, nullptr}, {"Speakers", "BlackHole2ch_UID"}, {8},
                   Json::parse(R"({"private":0,"stacked":1,"subdevices":["Speakers","BlackHole2ch_UID"]})")},
        OutputCase{"stacked_none_exist", {1, "gone"}, {"gone"}, Json::array(),
                   Json::parse(R"({"private":0,"stacked":1,"master":"gone","subdevices":["gone"]})")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimTest, DestroyingTheDefaultOutputMovesItToTheFirstDeviceThatPlays) {
    Json world = kWorld;
    world["defaultOutput"] = 60;
    load(world);
    ASSERT_EQ(AudioHardwareDestroyAggregateDevice(60), 0);
    // Device 41 is the first in the list that has output channels.
    EXPECT_EQ(worldOnDisk()["defaultOutput"], 41);
    // Built from the local copy, where 60 is still present and still the default. With only the
    // Mic beside it, no device that plays is left after the destruction, and the default becomes
    // 0, meaning none.
    world["devices"] = Json::array({world["devices"][1], world["devices"][4]});
    load(world);
    ASSERT_EQ(AudioHardwareDestroyAggregateDevice(60), 0);
    EXPECT_EQ(worldOnDisk()["defaultOutput"], 0);
}

// A change must be written to disk before it counts: if the write fails, the call reports it and
// both the file and the state in memory stay as they were.
TEST_F(SimTest, FailedRewriteChangesNothingAndSaysWhat) {
    load(kWorld);
    const std::string before = readText(worldPath());
    // A directory where the temporary file must go: no one, root included,
    // can open it for writing.
    std::filesystem::create_directory(worldPath() + ".tmp");
    EXPECT_EQ(setDefault(52), kAudioHardwareUnspecifiedError);
    EXPECT_EQ(AudioHardwareDestroyAggregateDevice(60), kAudioHardwareUnspecifiedError);
    AudioObjectID id = 0;
    EXPECT_EQ(createAggregate("x.y", {}, &id), kAudioHardwareUnspecifiedError);
    // A failed creation leaves the caller's id untouched.
    EXPECT_EQ(id, 0u);
    AudioObjectID current = 0;
    ASSERT_EQ(getData(1, at("dOut"), 4, &current), 0);
    EXPECT_EQ(current, 41u);  // the change was not made in memory either
    UInt32 bytes = 0;
    sizeOf(1, at("dev#"), &bytes);
    // Still five devices of 4 bytes: 60 was not removed and nothing was added.
    EXPECT_EQ(bytes, 20u);
    EXPECT_EQ(readText(worldPath()), before);
    std::vector<Json> trace = finishTrace();
    // One error line for each of the three refused changes; the reads after them succeed and add
    // none.
    EXPECT_EQ(std::count_if(trace.begin(), trace.end(), [](const Json& l) { return l["op"] == "error"; }), 3);
}

TEST_F(SimTest, FilesListAnswersExactlyOrTheRealFileSystemDoes) {
    // With a "files" list in the world, only the list counts: the path must match character for
    // character, so a trailing slash fails, and a directory that really exists is denied.
    load(withKey(kWorld, "files", Json::array({"/a/b.driver"})));
    EXPECT_TRUE(SimFileExistsAtPath("/a/b.driver"));
    EXPECT_FALSE(SimFileExistsAtPath("/a/b.driver/"));
    EXPECT_FALSE(SimFileExistsAtPath(dir.path().c_str()));
    // Without the list the real file system is asked, and directories count as existing just as
    // plain files do.
    load(kWorld);
    std::filesystem::create_directory(dir.file("Empty.driver"));
    std::ofstream(dir.file("plain")) << "x";
    EXPECT_TRUE(SimFileExistsAtPath(dir.file("Empty.driver").c_str()));
    EXPECT_TRUE(SimFileExistsAtPath(dir.file("plain").c_str()));
    EXPECT_FALSE(SimFileExistsAtPath(dir.file("missing").c_str()));
}

TEST_F(SimTest, LookupsDoNotWalkALargeWorld) {
    // Per-call cost of a UID read of the last device, in a world of 5 and of 10,005.
    auto perCall = [this](size_t extra) {
        // Builds its world afresh for each size, with the added ids starting at 1000 so that they
        // do not collide with those of kWorld. The device read is the last in the list, the worst
        // place for a search from the front.
        Json world = kWorld;
        for (AudioObjectID id = 1000; id < 1000 + extra; ++id) {
            world["devices"].push_back(Json{{"id", id}, {"uid", "u" + std::to_string(id)}, {"name", "n"}, {"output", {2}}});
        }
        load(world);
        const AudioObjectID last = world["devices"].back()["id"];
        readString(last, "uid ");  // loads the world
        double best = 1e9;  // the quickest of three rounds, to keep other load out
        for (int round = 0; round < 3; ++round) {
            auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < 2000; ++i) readString(last, "uid ");
            // Microseconds for one call, averaged over the 2000 calls of a round.
            best = std::min(best, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / 2000);
        }
        return best;
    };
    const double small = perCall(0);
    const double large = perCall(10000);
    // A walk of the device list on each call would make the large world
    // hundreds of times dearer.
    EXPECT_LT(large, 3 * small + 2) << "small " << small << " us, large " << large << " us";
}

// Runs of the binary on one world file.

const Json kCreateWorld = Json::parse(R"({
  "defaultOutput": 41, "nextID": 100,
  "devices": [
    {"id": 41, "uid": "Speakers", "name": "Speakers", "output": [2]},
    {"id": 52, "uid": "BlackHole2ch_UID", "name": "BlackHole 2ch", "output": [2]},
    {"id": 60, "uid": "com.ovra.audio", "name": "Ovra Audio", "output": [2, 2],
     "aggregate": {"private": 0, "stacked": 0, "subdevices": ["Speakers", "BlackHole2ch_UID"]}}
  ]})");

TEST(SimRuns, LockSerialisesRunsOnOneWorld) {
    World world(kCreateWorld);
    // O_CLOEXEC matters: flock belongs to the open file, so if the tool inherited this descriptor,
    // closing it here would not free the lock and the tool would wait for itself.
    int holder = ::open((world.worldPath() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    // Started while the lock is held. It must neither answer nor trace a call until the descriptor
    // is closed further down.
    int pid = startTool({"restore", "41", "60"}, world.worldPath(), world.tracePath(), world.dir().file("out"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(readText(world.dir().file("out")), "");  // still waiting for the lock
    EXPECT_EQ(readTrace(world.tracePath()).size(), 0u);
    ::close(holder);
    // Closing the only descriptor released the lock, so the waiting run can now finish and give
    // its normal answer.
    EXPECT_EQ(waitTool(pid), 0);
    EXPECT_EQ(readText(world.dir().file("out")), "{\"success\":true}\n");
}

// Three processes share one world file, so a destruction still in progress must be remembered in
// the file and not just in the process that asked for it.
TEST(SimRuns, DestroyLatencyHoldsAcrossRuns) {
    Json start = kCreateWorld;
    start["destroyLatencyMs"] = 1500;
    World world(start);
    ASSERT_EQ(world.run({"restore", "41", "60"}).status, 0);
    // The next run still sees the device, with its UID taken.
    ToolRun second = world.run({"create"});
    // 1852797029 is 0x6E6F7065, the status the rule table calls nope: creation is refused because
    // the dying device still holds its UID. The tool's own attempt to destroy it first got a bad
    // object status.
    EXPECT_EQ(second.out, "{\"error\":\"create failed (status 1852797029)\"}\n");
    EXPECT_EQ(second.lines("destroy").at(0)["status"], kAudioHardwareBadObjectError);
    // Longer than the latency of 1500 ms, and counted from after the destruction, so the device is
    // certainly due to be gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    ToolRun third = world.run({"create"});
    // The id is 100 because the refused creation did not use one up. No destroy line is traced
    // this time, as the old aggregate is no longer found.
    EXPECT_EQ(third.out, "{\"deviceID\":100,\"originalOutputID\":41,\"blackholeUID\":\"BlackHole2ch_UID\",\"outputSet\":true}\n");
    EXPECT_TRUE(third.lines("destroy").empty());
}

TEST(SimRuns, DemoWorldWithoutTheVariableAndItsChangesDropped) {
    World world(Json::object());
    RunOptions demo;
    demo.useWorld = false;
    // Two equal answers are the point: had the first run's device been kept, the second would not
    // be given id 100 again.
    for (int i = 0; i < 2; ++i) {
        ToolRun run = world.run({"create"}, demo);
        EXPECT_EQ(run.out, "{\"deviceID\":100,\"originalOutputID\":41,\"blackholeUID\":\"BlackHole2ch_UID\",\"outputSet\":true}\n");
        EXPECT_EQ(run.err, "");
    }
    ToolRun check = world.run({"check"}, demo);
    EXPECT_EQ(check.calls().at(2), "size 1 dev#");
    // 12 bytes are three devices of 4 bytes each, so the devices created by the two runs before
    // are not among them.
    EXPECT_EQ(check.lines("size").at(0)["bytes"], 12);
}

}  // namespace

namespace {

// What a property listener was told, one inner list of selectors for each call. The mutex is
// needed because the listener is called on another thread than the test's.
struct Heard {
    std::mutex mutex;
    std::vector<std::vector<AudioObjectPropertySelector>> calls;
};

// Records the selectors of a call in the order given and leaves out scope and element. The client
// pointer must be the Heard that was registered with it.
OSStatus onHeard(AudioObjectID, UInt32 count, const AudioObjectPropertyAddress* addresses, void* data) {
    auto* heard = static_cast<Heard*>(data);
    std::lock_guard<std::mutex> lock(heard->mutex);
    heard->calls.emplace_back();
    for (UInt32 i = 0; i < count; ++i) heard->calls.back().push_back(addresses[i].mSelector);
    return noErr;
}

// Does no audio work. It is there because a device is started with an IO proc, and tests need the
// start or its status, not the sound.
OSStatus onNoIO(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*, AudioBufferList*,
                const AudioTimeStamp*, void*) {
    return noErr;
}

}  // namespace

// A listener is registered at once but called only once 'rnlp' is NULL, as
// a Mac posts notifications to a main run loop that a tool never runs; each
// call names an address that nobody signed up for too.
TEST_F(SimTest, ListenersAreCalledOnlyOnceTheRunLoopIsCleared) {
    load({{"defaultOutput", 41},
          {"devices", {{{"id", 41}, {"uid", "A"}, {"output", {2}}}, {{"id", 42}, {"uid", "B"}, {"output", {2}}}}},
          {"events", {{{"atMs", 100}, {"defaultOutput", 42}}, {{"atMs", 400}, {"defaultOutput", 41}}}}});
    Heard heard;
    const AudioObjectPropertyAddress output = {kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal, 0};
    ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &output, onHeard, &heard), noErr);
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(41, onNoIO, nullptr, &proc), noErr);
    ASSERT_EQ(AudioDeviceStart(41, proc), noErr);  // the events' clock starts
    // Long enough for the event at 100 ms to pass, and well short of the one at 400 ms, which must
    // happen after the run loop is cleared.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    {
        std::lock_guard<std::mutex> lock(heard.mutex);
        EXPECT_TRUE(heard.calls.empty()) << "called before 'rnlp' was cleared";
    }
    // Setting the run loop property to NULL asks for notifications on a thread of the audio system
    // instead of the process's main run loop.
    const AudioObjectPropertyAddress runLoop = {kAudioHardwarePropertyRunLoop, kAudioObjectPropertyScopeGlobal, 0};
    CFRunLoopRef none = nullptr;
    ASSERT_EQ(AudioObjectSetPropertyData(kAudioObjectSystemObject, &runLoop, 0, nullptr, sizeof none, &none), noErr);
    // Brings the total to about 600 ms, beyond the second event.
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    AudioDeviceStop(41, proc);
    AudioDeviceDestroyIOProcID(41, proc);
    std::lock_guard<std::mutex> lock(heard.mutex);
    // Just the event at 400 ms is reported. The earlier one is not delivered late, so a listener
    // cannot rely on hearing of changes made before the run loop was cleared.
    ASSERT_EQ(heard.calls.size(), 1u);
    // The second selector is one this test never registered for. A listener therefore has to look
    // through all the addresses it gets and not assume that the first or only one is its own.
    EXPECT_EQ(heard.calls[0], (std::vector<AudioObjectPropertySelector>{kAudioHardwarePropertyDefaultOutputDevice,
                                                                        kAudioHardwareUnspecifiedError}));
}

// Host time is in ticks of 125/3 ns on the stand-in's audio clock, and the
// conversions agree with it.
TEST_F(SimTest, HostTimeIsInTicksOfTheAudioClock) {
    load({{"devices", Json::array()}});
    // 24 million ticks a second make a tick 1e9 / 24e6 = 125/3 ns, so the conversions below turn
    // 24,000,000 ticks into exactly one second and back.
    EXPECT_EQ(AudioGetHostClockFrequency(), 24e6);
    EXPECT_EQ(AudioConvertHostTimeToNanos(24000000), 1000000000u);
    EXPECT_EQ(AudioConvertNanosToHostTime(1000000000), 24000000u);
    const UInt64 before = AudioConvertHostTimeToNanos(AudioGetCurrentHostTime());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const UInt64 after = AudioConvertHostTimeToNanos(AudioGetCurrentHostTime());
    // The limit is 1 ms below the 20 ms slept, to allow for differences between the clocks. There
    // is no upper limit, since a sleep may last longer on a busy machine.
    EXPECT_GE(after - before, 19000000u);
}

// Microphones' delays and rates, and aggregates of taps that are not ready
// yet, through the C calls a client makes.
namespace {

const UInt32 kInpt = fourCC("inpt");

// What an IO proc was handed, a call at a time: its input time stamp and
// the first input buffer.
struct Handed {
    // A copy of one call's data. The samples are copied too, because the buffers an IO proc is
    // given are valid only during the call.
    struct Call {
        UInt64 hostTime = 0;
        Float64 sampleTime = 0;
        UInt32 channels = 0;
        std::vector<float> samples;
    };
    std::mutex mutex;
    std::vector<Call> calls;

    // Returns a copy made under the lock, so a test can look at the calls while the IO is still
    // running and adding more.
    std::vector<Call> taken() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
};

// Copies the input time stamp and the first buffer; other buffers are ignored. The copy is put
// together before the lock is taken, which keeps the audio thread from holding it longer than the
// push takes.
OSStatus onInput(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp* inputTime,
                 AudioBufferList*, const AudioTimeStamp*, void* data) {
    auto* handed = static_cast<Handed*>(data);
    Handed::Call call;
    call.hostTime = inputTime->mHostTime;
    call.sampleTime = inputTime->mSampleTime;
    // A call without input buffers is still recorded, with 0 channels and no samples.
    if (input->mNumberBuffers > 0) {
        const AudioBuffer& first = input->mBuffers[0];
        call.channels = first.mNumberChannels;
        const auto* samples = static_cast<const float*>(first.mData);
        // The data size is in bytes, so it is divided by the 4 of a float. The count covers all
        // channels, which lie interleaved.
        call.samples.assign(samples, samples + first.mDataByteSize / sizeof(float));
    }
    std::lock_guard<std::mutex> lock(handed->mutex);
    handed->calls.push_back(std::move(call));
    return noErr;
}

// Takes a copy under the lock, so the result can be compared while listeners may still be called.
std::vector<std::vector<AudioObjectPropertySelector>> heardCalls(Heard& heard) {
    std::lock_guard<std::mutex> lock(heard.mutex);
    return heard.calls;
}

// The current time on the same clock and in the same unit as converted stamps, so the two can be
// compared directly.
UInt64 nowNanos() { return AudioConvertHostTimeToNanos(AudioGetCurrentHostTime()); }

// From here on listeners are called from the simulator's threads; tests that expect a notification
// call this before the change happens.
OSStatus clearRunLoop() {
    const AudioObjectPropertyAddress runLoop = {kAudioHardwarePropertyRunLoop, kAudioObjectPropertyScopeGlobal, 0};
    CFRunLoopRef none = nullptr;
    return AudioObjectSetPropertyData(kAudioObjectSystemObject, &runLoop, 0, nullptr, sizeof none, &none);
}

// An IO proc on a device, started at once and stopped when it goes.
struct RunningIO {
    // Failures are noted with EXPECT because ASSERT returns from the function, which a constructor
    // does not allow. The Handed object must outlive this one, since its address is given to the
    // IO proc.
    RunningIO(AudioObjectID device, Handed& handed) : device(device) {
        EXPECT_EQ(AudioDeviceCreateIOProcID(device, onInput, &handed, &proc), noErr);
        EXPECT_EQ(AudioDeviceStart(device, proc), noErr);
    }
    // Stops before it destroys, so that the proc is not removed from under a running device.
    ~RunningIO() {
        AudioDeviceStop(device, proc);
        AudioDeviceDestroyIOProcID(device, proc);
    }
    // A copy would stop and destroy the same proc a second time when it goes.
    RunningIO(const RunningIO&) = delete;
    RunningIO& operator=(const RunningIO&) = delete;
    AudioObjectID device;
    AudioDeviceIOProcID proc = nullptr;
};

// A global tap of every process, and an aggregate that holds it beside
// these sub-devices (none: an aggregate of the tap alone).
AudioObjectID makeTap() {
    // The description lives only for the length of this function; the tap is known afterwards by
    // its id. If creation fails, the failure is noted and 0 is returned.
    const SimTapDescription description = {false, false, false, 0, nullptr};
    AudioObjectID tap = 0;
    EXPECT_EQ(SimCreateProcessTap(&description, &tap), noErr);
    return tap;
}

// Reads the tap's UID and names the tap in a "taps" list, in the same form as the sub-devices. The
// aggregate's own UID is fixed, so a world can hold only one of these at a time: a second would be
// refused because the UID is in use.
OSStatus createTapAggregate(AudioObjectID tap, const std::vector<std::string>& subUIDs, AudioObjectID* id) {
    CFStringRef tapUID = nullptr;
    getData(tap, at("tuid"), sizeof tapUID, &tapUID);
    // Wraps each UID in a dictionary with a "uid" entry and returns an array of them that the
    // caller must release. The entries are released once the array has retained them.
    auto listOf = [](const std::vector<CFStringRef>& uids) {
        std::vector<const void*> entries;
        for (CFStringRef uid : uids) {
            const void* keys[] = {CFSTR("uid")};
            const void* values[] = {uid};
            entries.push_back(CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                                                 &kCFTypeDictionaryValueCallBacks));
        }
        CFArrayRef list = CFArrayCreate(nullptr, entries.data(), static_cast<CFIndex>(entries.size()), &kCFTypeArrayCallBacks);
        for (const void* entry : entries) CFRelease(entry);
        return list;
    };
    std::vector<CFStringRef> subs;
    for (const std::string& uid : subUIDs) subs.push_back(makeString(uid));
    CFArrayRef subList = listOf(subs);
    CFArrayRef tapList = listOf({tapUID});
    const void* keys[] = {CFSTR("uid"), CFSTR("subdevices"), CFSTR("taps")};
    const void* values[] = {CFSTR("loopwire.test.taps"), subList, tapList};
    CFDictionaryRef description =
        CFDictionaryCreate(nullptr, keys, values, 3, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    const OSStatus status = AudioHardwareCreateAggregateDevice(description, id);
    // tapUID is released as well, because reading a string property hands the caller a new
    // reference.
    for (CFTypeRef held : {CFTypeRef(description), CFTypeRef(subList), CFTypeRef(tapList), CFTypeRef(tapUID)}) CFRelease(held);
    for (CFStringRef sub : subs) CFRelease(sub);
    return status;
}

// The audio time, in nanoseconds, that a call's time stamp gives the first
// frame of a click (the first sample above 0.5), or 0 without one.
double clickNanos(const std::vector<Handed::Call>& calls, double rate) {
    for (const Handed::Call& call : calls) {
        for (size_t i = 0; i < call.samples.size(); ++i) {
            // The microphones' tone stays far below this threshold, as -60 dBFS is an amplitude of
            // 0.001, so only a click can pass it.
            if (call.samples[i] > 0.5f) {
                // Turns the index of an interleaved sample into a frame: sample 97 of a
                // two-channel buffer is in frame 48, which is 1 ms after the stamp at 48 kHz. The
                // lower bound of 1 avoids a division by zero.
                const double frame = static_cast<double>(i / std::max<UInt32>(call.channels, 1));
                return static_cast<double>(AudioConvertHostTimeToNanos(call.hostTime)) + frame * 1e9 / rate;
            }
        }
    }
    return 0;
}

// A microphone with a single mono input stream and a quiet 1 kHz tone. The id goes into the UID,
// so several can share one world.
Json micDevice(AudioObjectID id, double rate) {
    return {{"id", id}, {"uid", "Mic" + std::to_string(id)}, {"input", {1}}, {"rate", rate},
            {"inputTone", {{"tone", 1000}, {"dbfs", -60}}}};
}

}  // namespace

// Each delay answers in its own scope, in frames; a stream answers its own.
TEST_F(SimTest, DevicesAnswerTheirDelaysInFramesInEachScope) {
    Json mic = micDevice(43, 44100);
    // Two input streams, whose object ids are the device's times 1000 plus 1 and 2. Both answer
    // the one stream latency, and 43003 is no object.
    mic["input"] = {1, 2};
    mic.update({{"inputLatency", 441}, {"inputSafetyOffset", 220}, {"inputStreamLatency", 221}, {"outputLatency", 7},
                {"outputSafetyOffset", 9}});
    load({{"defaultOutput", 41}, {"devices", {{{"id", 41}, {"uid", "Speakers"}, {"output", {2}}}, mic}}});
    const OSStatus who = kAudioHardwareUnknownPropertyError;
    struct Read {
        AudioObjectID object;
        AudioObjectPropertyAddress address;
        OSStatus status;
        UInt32 frames;
    };
    // The rows cover given delays in both directions, a device that names none and answers 0, and
    // addresses that must be refused: a device delay in the global scope or on element 1, and a
    // stream's delay in any scope but its own global one.
    for (const Read& read : {Read{43, at("ltnc", kInpt), noErr, 441}, Read{43, at("saft", kInpt), noErr, 220},
                             Read{43, at("ltnc", kOutp), noErr, 7}, Read{43, at("saft", kOutp), noErr, 9},
                             Read{43001, at("ltnc"), noErr, 221}, Read{43002, at("ltnc"), noErr, 221},
                             Read{41, at("ltnc", kInpt), noErr, 0}, Read{41, at("saft", kOutp), noErr, 0},
                             Read{43, at("ltnc"), who, 0}, Read{43, at("saft", kInpt, 1), who, 0},
                             Read{43001, at("ltnc", kInpt), who, 0}, Read{43003, at("ltnc"), kAudioHardwareBadObjectError, 0}}) {
        SCOPED_TRACE(std::to_string(read.object) + " " + std::to_string(read.address.mSelector) + " " +
                     std::to_string(read.address.mScope));
        UInt32 bytes = 0;
        EXPECT_EQ(sizeOf(read.object, read.address, &bytes), read.status);
        // A value that no row expects, so a read that succeeds without writing would be noticed.
        UInt32 frames = 12345;
        EXPECT_EQ(getData(read.object, read.address, sizeof frames, &frames), read.status);
        if (read.status != noErr) continue;
        EXPECT_EQ(bytes, sizeof(UInt32));
        EXPECT_EQ(frames, read.frames);
    }
    // Two bytes of room for a 4-byte value must give a size error, not half a number.
    UInt16 small = 0;
    EXPECT_EQ(getData(43, at("ltnc", kInpt), sizeof small, &small), kAudioHardwareBadPropertySizeError);
}

// A click lies, in each buffer that holds it, where the stamps say: on a
// microphone with delays, that many frames of its rate late; on one without
// and on a tap, at the click's time, whatever the default output's delays.
TEST_F(SimTest, AMicrophoneIsStampedLateByItsInputDelaysAndATapByNone) {
    Json delayed = micDevice(44, 44100);
    // The three input delays add up to 441 + 220 + 221 = 882 frames, and 882 / 44100 is 20 ms. The
    // large output delays on the same device must have no effect on its input.
    delayed.update({{"inputLatency", 441}, {"inputSafetyOffset", 220}, {"inputStreamLatency", 221},  // 20 ms at 44.1 kHz
                    {"outputLatency", 4410}, {"outputSafetyOffset", 4410}});
    load({{"defaultOutput", 41},
          {"clicksAtMs", {150}},
          {"devices",
           {{{"id", 41}, {"uid", "Speakers"}, {"output", {2}}, {"outputLatency", 960}, {"outputSafetyOffset", 480},
             {"inputLatency", 480}},
            micDevice(43, 48000), delayed}}});
    AudioObjectID aggregate = 0;
    ASSERT_EQ(createTapAggregate(makeTap(), {}, &aggregate), noErr);
    // Declared before the IOs so that they are destroyed after them; until an IO is stopped, its
    // proc may still write here.
    Handed plain, late, tapped;
    // The clicks' clock starts somewhere inside the next line, so its start is known only to lie
    // between the two times taken around it.
    const UInt64 before = nowNanos();
    RunningIO first(43, plain);  // the clicks' clock starts here
    const UInt64 after = nowNanos();
    RunningIO second(44, late);
    RunningIO third(aggregate, tapped);
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    const double onPlain = clickNanos(plain.taken(), 48000);
    const double onLate = clickNanos(late.taken(), 44100);
    const double onTap = clickNanos(tapped.taken(), 48000);
    // clickNanos gives 0 when it finds no click, and the comparisons below would mean nothing
    // then.
    ASSERT_GT(onPlain, 0);
    ASSERT_GT(onLate, 0);
    ASSERT_GT(onTap, 0);
    const double frame = 1e9 / 44100;
    // The click is due 150 ms after a start that lies between before and after, with one frame of
    // slack, about 22.7 us, because a click falls on a whole frame.
    EXPECT_GE(onPlain, static_cast<double>(before) + 150e6 - frame);
    EXPECT_LE(onPlain, static_cast<double>(after) + 150e6 + frame);
    // Two microphones hear the same click, so the unknown start cancels out and only the 20 ms of
    // input delay remain.
    EXPECT_NEAR(onLate - onPlain, 20e6, 2 * frame);
    EXPECT_NEAR(onTap - onPlain, 0, 2 * frame);
}

// A rate change of an input device, as a headset's switch to its call
// profile: its IO is handed input at the new rate, its rate and its
// stream's format read it, and 'nsrt' is notified on it alone; the taps,
// which follow the default output, are left as they were.
TEST_F(SimTest, ARateChangeOfAMicrophoneChangesWhatItsIOIsHanded) {
    Json mic = micDevice(43, 48000);
    // 480 frames are 10 ms at 48 kHz and 30 ms at 16 kHz. In 450 ms, with the change at 150 ms,
    // about 15 calls come before it and 10 after.
    mic["ioBufferFrames"] = 480;
    mic["inputTone"] = {{"tone", 1000}, {"dbfs", -6}};
    load({{"defaultOutput", 41},
          {"events", {{{"atMs", 150}, {"device", 43}, {"rate", 16000}}}},
          {"devices", {{{"id", 41}, {"uid", "Speakers"}, {"output", {2}}}, mic}}});
    const AudioObjectID tap = makeTap();
    AudioObjectID aggregate = 0;
    ASSERT_EQ(createTapAggregate(tap, {}, &aggregate), noErr);
    ASSERT_EQ(clearRunLoop(), noErr);
    Heard micRate, tapFormat, aggregateRate;
    // Three listeners, one each for the microphone's rate, the tap's format and the aggregate's
    // rate. Only the first may hear anything, and the other two show that the change does not
    // spread.
    for (auto [object, selector, heard] : {std::tuple{AudioObjectID{43}, kAudioDevicePropertyNominalSampleRate, &micRate},
                                           std::tuple{tap, kAudioTapPropertyFormat, &tapFormat},
                                           std::tuple{aggregate, kAudioDevicePropertyNominalSampleRate, &aggregateRate}}) {
        const AudioObjectPropertyAddress address = {static_cast<UInt32>(selector), kAudioObjectPropertyScopeGlobal, 0};
        ASSERT_EQ(AudioObjectAddPropertyListener(object, &address, onHeard, heard), noErr);
    }
    Handed handed;
    {
        RunningIO io(43, handed);
        std::this_thread::sleep_for(std::chrono::milliseconds(450));
    }
    // Read after the IO has been stopped at the end of the block, so the last entries are final.
    const std::vector<Handed::Call> calls = handed.taken();
    // A precondition for the indexes used below, the first six calls and the last four.
    ASSERT_GE(calls.size(), 10u);
    // Frames a second of audio time, between the stamps of two calls.
    auto rateBetween = [](const Handed::Call& a, const Handed::Call& b) {
        return (b.sampleTime - a.sampleTime) * 1e9 /
               static_cast<double>(AudioConvertHostTimeToNanos(b.hostTime) - AudioConvertHostTimeToNanos(a.hostTime));
    };
    // The first five buffers span about 50 ms, which ends well before the change at 150 ms. The
    // last calls lie well after it, so neither measurement straddles both rates.
    EXPECT_NEAR(rateBetween(calls[0], calls[5]), 48000, 100);
    EXPECT_NEAR(rateBetween(calls[calls.size() - 4], calls.back()), 16000, 100);
    // The tone is still 1 kHz at the new rate: 30 cycles in 480 frames.
    const std::vector<float>& last = calls.back().samples;
    int crossings = 0;
    // Counts changes of sign. 480 frames at 16 kHz are 30 ms, which hold 30 cycles of 1 kHz with
    // two crossings each, so 60; the tolerance covers a crossing at either edge.
    for (size_t i = 1; i < last.size(); ++i) crossings += (last[i - 1] < 0) != (last[i] < 0);
    EXPECT_NEAR(crossings, 60, 2);

    Float64 rate = 0;
    EXPECT_EQ(getData(43, at("nsrt"), sizeof rate, &rate), noErr);
    EXPECT_EQ(rate, 16000);
    AudioStreamBasicDescription format{};
    EXPECT_EQ(getData(43001, at("sfmt"), sizeof format, &format), noErr);
    EXPECT_EQ(format.mSampleRate, 16000);
    EXPECT_EQ(getData(aggregate, at("nsrt"), sizeof rate, &rate), noErr);
    EXPECT_EQ(rate, 48000);
    EXPECT_EQ(getData(tap, at("tfmt"), sizeof format, &format), noErr);
    EXPECT_EQ(format.mSampleRate, 48000);
    // One notification, with the address registered for and one more that was not.
    EXPECT_EQ(heardCalls(micRate), (std::vector<std::vector<AudioObjectPropertySelector>>{
                                       {kAudioDevicePropertyNominalSampleRate, kAudioHardwareUnspecifiedError}}));
    EXPECT_TRUE(heardCalls(tapFormat).empty());
    EXPECT_TRUE(heardCalls(aggregateRate).empty());
}

namespace {

// A 'livn' listener that notes when it was called, on which thread, and
// what 'livn' read then.
struct Readiness {
    std::mutex mutex;
    std::vector<std::vector<AudioObjectPropertySelector>> calls;
    std::chrono::steady_clock::time_point at;
    std::thread::id thread;
    // 99 is neither of the values the property has, so it shows that no listener call has stored a
    // reading.
    UInt32 aliveThen = 99;
};

// Reads the property before taking the mutex, so no call goes into the simulator while the lock is
// held. The reading shows what a client sees inside the notification itself, which may differ from
// what a later read would give.
OSStatus onReady(AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress* addresses, void* data) {
    auto* ready = static_cast<Readiness*>(data);
    UInt32 alive = 99;
    getData(object, at("livn"), sizeof alive, &alive);
    std::lock_guard<std::mutex> lock(ready->mutex);
    ready->calls.emplace_back();
    for (UInt32 i = 0; i < count; ++i) ready->calls.back().push_back(addresses[i].mSelector);
    ready->at = std::chrono::steady_clock::now();
    ready->thread = std::this_thread::get_id();
    ready->aliveThen = alive;
    return noErr;
}

// What a client finds of an aggregate: whether it is alive, its input
// streams, the first one's format, and whether its IO starts.
struct Found {
    // The starting values 99 and 1 are none of those the tests expect, so a read that fails
    // without writing cannot pass for an answer.
    UInt32 alive = 99;
    UInt32 streamBytes = 99;
    UInt32 buffers = 99;
    OSStatus format = 1, start = 1;
    Float64 rate = 0;
};

// Asks in the order a client would, and goes on after a failure so that one call describes the
// aggregate fully. It starts IO only to learn the status, then stops and removes the proc whether
// or not the start worked.
Found find(AudioObjectID aggregate) {
    Found found;
    getData(aggregate, at("livn"), sizeof found.alive, &found.alive);
    sizeOf(aggregate, at("stm#", kInpt), &found.streamBytes);
    std::vector<unsigned char> list(256);
    if (getData(aggregate, at("slay", kInpt), static_cast<UInt32>(list.size()), list.data()) == noErr) {
        found.buffers = reinterpret_cast<const AudioBufferList*>(list.data())->mNumberBuffers;
    }
    AudioStreamBasicDescription format{};
    // A device's first stream has the id device * 1000 + 1: 100001 for an aggregate with id 100.
    // If the read fails, the format stays zeroed and the rate is reported as 0.
    found.format = getData(aggregate * 1000 + 1, at("sfmt"), sizeof format, &format);
    found.rate = format.mSampleRate;
    AudioDeviceIOProcID proc = nullptr;
    EXPECT_EQ(AudioDeviceCreateIOProcID(aggregate, onNoIO, nullptr, &proc), noErr);
    found.start = AudioDeviceStart(aggregate, proc);
    AudioDeviceStop(aggregate, proc);
    AudioDeviceDestroyIOProcID(aggregate, proc);
    return found;
}

const Json kTapWorld = {{"defaultOutput", 41},
                        {"createLatencyMs", 300},
                        {"devices", {{{"id", 41}, {"uid", "Speakers"}, {"output", {2}}}}}};

}  // namespace

// For createLatencyMs after it was made, an aggregate of a tap alone is not
// ready: not alive, no input stream, its IO does not start. Then it is, and
// its 'livn' listeners are told so, from a thread of the stand-in's, in a
// process that has cleared 'rnlp'.
TEST_F(SimTest, ANewAggregateOfATapAloneIsReadyOnlyAfterTheCreateLatency) {
    // Readiness must come in both rounds; only the notification depends on the run loop having
    // been cleared.
    for (const bool cleared : {true, false}) {
        SCOPED_TRACE(cleared ? "'rnlp' cleared" : "'rnlp' left");
        load(kTapWorld);
        if (cleared) {
            ASSERT_EQ(clearRunLoop(), noErr);
        }
        AudioObjectID aggregate = 0;
        // Taken before the creation, so the time up to the notification cannot come out shorter
        // than the latency because of the measurement.
        const auto made = std::chrono::steady_clock::now();
        ASSERT_EQ(createTapAggregate(makeTap(), {}, &aggregate), noErr);
        Readiness ready;
        const AudioObjectPropertyAddress alive = {kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal, 0};
        ASSERT_EQ(AudioObjectAddPropertyListener(aggregate, &alive, onReady, &ready), noErr);
        // Has to run within the 300 ms of latency. The listener is already registered by then, so
        // the change cannot be missed.
        const Found early = find(aggregate);
        EXPECT_EQ(early.alive, 0u);
        EXPECT_EQ(early.streamBytes, 0u);
        EXPECT_EQ(early.buffers, 0u);
        // The stream does not exist yet, so its id is a bad object, whereas the aggregate itself
        // exists and answers that it is not alive.
        EXPECT_EQ(early.format, kAudioHardwareBadObjectError);
        EXPECT_EQ(early.start, kAudioHardwareNotRunningError);
        // 450 ms, well beyond the latency of 300 ms, with time left for the listener to be called.
        std::this_thread::sleep_for(std::chrono::milliseconds(450));
        const Found later = find(aggregate);
        EXPECT_EQ(later.alive, 1u);
        // One stream id. The tap provides it, since the aggregate has no other member.
        EXPECT_EQ(later.streamBytes, sizeof(AudioObjectID));
        EXPECT_EQ(later.buffers, 1u);
        EXPECT_EQ(later.format, noErr);
        EXPECT_EQ(later.rate, 48000);
        EXPECT_EQ(later.start, noErr);
        std::lock_guard<std::mutex> lock(ready.mutex);
        if (!cleared) {
            EXPECT_TRUE(ready.calls.empty());
            continue;
        }
        ASSERT_EQ(ready.calls.size(), 1u);
        EXPECT_EQ(ready.calls[0], (std::vector<AudioObjectPropertySelector>{kAudioDevicePropertyDeviceIsAlive,
                                                                             kAudioHardwareUnspecifiedError}));
        EXPECT_GE(ready.at - made, std::chrono::milliseconds(298));  // createdAtMs is whole milliseconds
        // The listener did not run inside one of the test's own calls, so whatever it shares with
        // the test needs a lock.
        EXPECT_NE(ready.thread, std::this_thread::get_id());
        EXPECT_EQ(ready.aliveThen, 1u);
    }
}

// Only an aggregate of taps alone waits; one that holds a device too, or no
// tap, is ready at once, and so is every aggregate without createLatencyMs.
// One destroyed before it is ready is never said to be ready, and a run
// that ends meanwhile does not wait for it.
TEST_F(SimTest, OnlyANewAggregateOfTapsAloneWaits) {
    // One combination of members and latency, with the 'livn' value expected right after creation.
    struct Case {
        const char* name;
        int64_t latencyMs;
        std::vector<std::string> subdevices;
        bool withTap;
        UInt32 alive;
    };
    // The latency of 60000 ms far outlasts the test, so a value of 1 cannot come from having
    // waited. The first two rows differ only in the sub-device, the first and the last only in the
    // latency.
    for (const Case& c : {Case{"tap alone", 60000, {}, true, 0}, Case{"tap and speakers", 60000, {"Speakers"}, true, 1},
                          Case{"speakers alone", 60000, {"Speakers"}, false, 1}, Case{"no latency", 0, {}, true, 1}}) {
        SCOPED_TRACE(c.name);
        Json world = kTapWorld;
        world["createLatencyMs"] = c.latencyMs;
        load(world);
        AudioObjectID aggregate = 0;
        const OSStatus made = c.withTap ? createTapAggregate(makeTap(), c.subdevices, &aggregate)
                                        : createAggregate("x.y", c.subdevices, &aggregate);
        ASSERT_EQ(made, noErr);
        UInt32 alive = 99;
        EXPECT_EQ(getData(aggregate, at("livn"), sizeof alive, &alive), noErr);
        EXPECT_EQ(alive, c.alive);
        Heard heard;
        const AudioObjectPropertyAddress address = {kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal, 0};
        ASSERT_EQ(AudioObjectAddPropertyListener(aggregate, &address, onHeard, &heard), noErr);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a stand-in thread waits for its readiness
        const auto start = std::chrono::steady_clock::now();
        // With a listener registered and readiness a minute away, the reset has to end the wait
        // early. Sitting it out would take about 60 s instead of less than one.
        simaudio::reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    }

    // Keeps the createLatencyMs of 300 from kTapWorld, while the destruction takes effect at once.
    load(withKey(kTapWorld, "destroyLatencyMs", 0));
    ASSERT_EQ(clearRunLoop(), noErr);
    AudioObjectID aggregate = 0;
    ASSERT_EQ(createTapAggregate(makeTap(), {}, &aggregate), noErr);
    Readiness ready;
    const AudioObjectPropertyAddress alive = {kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal, 0};
    ASSERT_EQ(AudioObjectAddPropertyListener(aggregate, &alive, onReady, &ready), noErr);
    ASSERT_EQ(AudioHardwareDestroyAggregateDevice(aggregate), noErr);
    // Waits past the moment when the aggregate would have become ready. The run loop is cleared,
    // so a notification would have arrived by now if one were sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
    std::lock_guard<std::mutex> lock(ready.mutex);
    EXPECT_TRUE(ready.calls.empty());
}
