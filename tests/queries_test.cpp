// The device queries, in-process against small worlds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio/devices.h"
#include "support/sim_fixture.h"
#include "support/worlds.h"

using namespace testing_support;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// The uid and name come from the id, so device(41) has "uid-41" and "name-41"; extra carries the
// keys a case changes or adds.
Json device(AudioObjectID id, const Json& extra = Json::object()) {
    return with(dev(id, "uid-" + std::to_string(id), "name-" + std::to_string(id)), extra);
}

// Fixes the default output at 41. The call must stay qualified: unqualified lookup would stop at
// this function, which hides the one in testing_support.
Json worldOf(std::vector<Json> devices, const Json& extra = Json::object()) {
    return testing_support::worldOf(41, std::move(devices), extra);
}

class Queries : public SimTest {
protected:
    // Runs for the derived fixtures too, so a leaked reference fails even a test that only looks
    // at results. EXPECT_EQ does not return on failure, so the base class is still torn down after
    // a leak.
    void TearDown() override {
        EXPECT_EQ(simaudio::liveObjects(), 0) << "a reference was not released";
        SimTest::TearDown();
    }
};

TEST_F(Queries, DefaultOutputIsReadWithAPresetAndIsZeroWhenTheReadFails) {
    load(worldOf({device(41)}));
    EXPECT_EQ(getDefaultOutputID(), 41u);
    // The fault makes the read fail, and the answer must then be 0, not the 41 the world still
    // holds.
    load(worldOf({device(41)}, {{"faults", {{"defaultOutputGet", "stop"}}}}));
    EXPECT_EQ(getDefaultOutputID(), 0u);
    std::vector<Json> trace = finishTrace();
    EXPECT_EQ(trace.at(0)["bytes"], 4);
    EXPECT_EQ(trace.at(0)["selector"], "dOut");
    EXPECT_EQ(trace.at(0)["object"], 1);
}

struct ListCase {
    const char* name;
    Json world;
    std::vector<AudioObjectID> ids;
};

// GoogleTest prints a failing parameter through this; without it the struct would appear as raw
// bytes.
std::ostream& operator<<(std::ostream& out, const ListCase& c) { return out << c.name; }

class DeviceList : public Queries, public ::testing::WithParamInterface<ListCase> {};

TEST_P(DeviceList, HasOneEntryPerWholeIdTheSizeQueryReported) {
    load(GetParam().world);
    EXPECT_EQ(getAllDeviceIDs(), GetParam().ids);
}

const std::vector<Json> kThree = {device(41), device(47), device(52)};

// The size query fixes the length and the read only fills it. Three ids make 12 bytes, so a failed
// read leaves three zeros and a read one id short leaves 41, 47, 0. Two devices with 2 extra bytes
// report 8 + 2 = 10, and 10 / 4 gives two whole ids, the remainder dropped. A failed size query
// gives an empty list.
INSTANTIATE_TEST_SUITE_P(
    Lists, DeviceList,
    ::testing::Values(ListCase{"in_order", worldOf(kThree), {41, 47, 52}},
                      ListCase{"no_devices", worldOf({}), {}},
                      ListCase{"size_query_fails", worldOf(kThree, {{"faults", {{"devicesSize", -50}}}}), {}},
                      ListCase{"read_fails_after_12_bytes", worldOf(kThree, {{"faults", {{"devicesGet", "!obj"}}}}), {0, 0, 0}},
                      ListCase{"ten_bytes_give_two", worldOf({device(41), device(47)}, {{"faults", {{"devicesSizeExtraBytes", 2}}}}), {41, 47}},
                      ListCase{"short_read_keeps_length", worldOf(kThree, {{"faults", {{"devicesShortBy", 1}}}}), {41, 47, 0}},
                      ListCase{"not_running", Json::array(), {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Queries, DeviceListIsReadWithTheSizeItWasGiven) {
    load(worldOf(kThree, {{"faults", {{"devicesSizeExtraBytes", 5}}}}));
    EXPECT_EQ(getAllDeviceIDs().size(), 4u);  // 17 bytes: four whole ids
    std::vector<Json> trace = finishTrace();
    EXPECT_EQ(trace.at(0)["op"], "size");
    EXPECT_EQ(trace.at(1)["op"], "get");
    // The read asks for 4 * 4 = 16 bytes, the room the ids take up; asking for the 17 reported
    // would run one byte past them.
    EXPECT_EQ(trace.at(1)["bytes"], 16);
}

TEST_F(Queries, StringsAreCopiedWholeOrAbsent) {
    const std::string longName(100000, 'x');
    Json world = worldOf({
        device(41, {{"uid", nullptr}, {"name", ""}}),
        device(42, {{"uid", std::string("a\0b", 3)}, {"name", longName}}),
        device(43, {{"uid", Json{{"utf16", {0x41, 0xD800, 0x42}}}}, {"name", "Caf\xC3\xA9 \xF0\x9F\x8E\xA7"}}),
        device(44, {{"faults", {{"uid", -50}, {"name", "who?"}}}}),
    });
    // device() puts a uid in each entry, so a device with no such key has to be made by erasing
    // it. Index 3 is device 44.
    world["devices"][3].erase("uid");
    load(world);
    // A null string is absent, while the empty name on the next line is present with length 0;
    // callers can tell the two apart.
    EXPECT_EQ(getUID(41), std::nullopt);
    EXPECT_EQ(getName(41), std::optional<std::string>(""));
    // The length 3 is passed on both sides because a plain C string would end at the NUL and
    // compare as "a".
    EXPECT_EQ(getUID(42), std::optional<std::string>(std::string("a\0b", 3)));
    EXPECT_EQ(getName(42), std::optional<std::string>(longName));
    EXPECT_EQ(getUID(43), std::optional<std::string>("A?B"));  // still valid UTF-8
    EXPECT_EQ(getName(43), std::optional<std::string>("Caf\xC3\xA9 \xF0\x9F\x8E\xA7"));
    EXPECT_EQ(getUID(44), std::nullopt);
    EXPECT_EQ(getName(44), std::nullopt);
    EXPECT_EQ(getUID(99), std::nullopt);
    std::vector<Json> trace = finishTrace();
    for (const Json& line : trace) {
        if (line["op"] == "get") {
            EXPECT_EQ(line["bytes"], 8) << line.dump();
        }
    }
    EXPECT_EQ(trace.back()["live"], 0);
}

struct ChannelCase {
    const char* name;
    Json device;
    bool plays;
};

std::ostream& operator<<(std::ostream& out, const ChannelCase& c) { return out << c.name; }

class OutputChannels : public Queries, public ::testing::WithParamInterface<ChannelCase> {};

TEST_P(OutputChannels, AreFoundInTheFirstBufferThatHasAny) {
    load(worldOf({GetParam().device}));
    EXPECT_EQ(hasOutputChannels(41), GetParam().plays);
}

// One buffer with channels is enough wherever it stands: {0, 2} plays, and so does a list where
// only the eighth buffer has a channel. A size of 4 is too small for a list with a buffer in it
// and gives false, as a failed call does. A size of 200 for two buffers is no error: the buffers
// in the list decide, not the bytes reported.
INSTANTIATE_TEST_SUITE_P(
    Streams, OutputChannels,
    ::testing::Values(ChannelCase{"no_buffers", device(41, {{"output", Json::array()}}), false},
                      ChannelCase{"one_silent_buffer", device(41, {{"output", {0}}}), false},
                      ChannelCase{"second_buffer_plays", device(41, {{"output", {0, 2}}}), true},
                      ChannelCase{"many_buffers", device(41, {{"output", {0, 0, 0, 0, 0, 0, 0, 1}}}), true},
                      ChannelCase{"size_query_fails", device(41, {{"faults", {{"outputSize", -50}}}}), false},
                      ChannelCase{"size_zero", device(41, {{"faults", {{"outputSizeBytes", 0}}}}), false},
                      ChannelCase{"size_too_small", device(41, {{"faults", {{"outputSizeBytes", 4}}}}), false},
                      ChannelCase{"size_larger_than_list", device(41, {{"output", {0, 2}}, {"faults", {{"outputSizeBytes", 200}}}}), true},
                      ChannelCase{"read_fails", device(41, {{"faults", {{"outputGet", "!obj"}}}}), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Queries, OutputChannelsAskTheOutputScopeWithTheQueriedSize) {
    load(worldOf({device(41, {{"output", {0, 2}}})}));
    EXPECT_TRUE(hasOutputChannels(41));
    std::vector<Json> trace = finishTrace();
    ASSERT_GE(trace.size(), 2u);
    EXPECT_EQ(trace[0]["op"], "size");
    EXPECT_EQ(trace[0]["scope"], "outp");
    EXPECT_EQ(trace[0]["selector"], "slay");
    EXPECT_EQ(trace[1]["bytes"], trace[0]["bytes"]);
}

struct SetCase {
    const char* name;
    Json world;
    AudioObjectID id;
    bool accepted;
};

std::ostream& operator<<(std::ostream& out, const SetCase& c) { return out << c.name; }

class SetDefault : public Queries, public ::testing::WithParamInterface<SetCase> {};

TEST_P(SetDefault, IsTrueExactlyWhenTheStatusIsZero) {
    load(GetParam().world);
    EXPECT_EQ(setDefaultOutput(GetParam().id), GetParam().accepted);
}

const std::vector<Json> kTwo = {device(41), device(52)};

// Success is status 0 and nothing else: 1 fails as well as -50, so testing for negative values
// would not do. The lowest status is written as a subtraction because 2147483648 does not fit in
// an int before the minus sign applies. The last three rows use ids that no device in kTwo has.
INSTANTIATE_TEST_SUITE_P(
    Statuses, SetDefault,
    ::testing::Values(SetCase{"accepted", worldOf(kTwo), 52, true},
                      SetCase{"minus_50", worldOf(kTwo, {{"faults", {{"defaultOutputSet", -50}}}}), 52, false},
                      SetCase{"most_negative", worldOf(kTwo, {{"faults", {{"defaultOutputSet", -2147483647 - 1}}}}), 52, false},
                      SetCase{"status_1", worldOf(kTwo, {{"faults", {{"defaultOutputSet", 1}}}}), 52, false},
                      SetCase{"not_running", worldOf(kTwo, {{"faults", {{"defaultOutputSet", "stop"}}}}), 52, false},
                      SetCase{"device_refuses", worldOf({device(41), device(52, {{"faults", {{"setDefault", -1}}}})}), 52, false},
                      SetCase{"no_such_device", worldOf(kTwo), 99, false},
                      SetCase{"id_zero", worldOf(kTwo), 0, false},
                      SetCase{"largest_id", worldOf(kTwo), 4294967295u, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Queries, SetDefaultWritesFourBytesToTheSystemObject) {
    load(worldOf(kTwo));
    EXPECT_TRUE(setDefaultOutput(52));
    EXPECT_EQ(worldOnDisk()["defaultOutput"], 52);
    std::vector<Json> trace = finishTrace();
    // The text before op can differ between runs, so it is cut off. The rest is compared as text,
    // which pins the order of the members as well as their values.
    EXPECT_EQ(trace.at(0).dump().substr(trace.at(0).dump().find(",\"op\"")),
              R"(,"op":"set","object":1,"selector":"dOut","scope":"glob","element":0,"qualifierSize":0,"bytes":4,"value":52,"status":0})");
}

}  // namespace
