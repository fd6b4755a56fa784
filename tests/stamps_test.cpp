// The checks on a WASAPI packet's time stamps, case by case: packets of 10 ms
// at 48 kHz, each with the stamp the device gave, the moment it was read and
// its flags, and what must reach the ring.
#include <gtest/gtest.h>

#include <vector>

#include "app/capture/stamps.h"

namespace {

// Runs each case's packets in order through stampPacket with one StampCheck that lasts the whole
// case, so what a packet must give can depend on those before it. The table at the end holds both
// the inputs and the expected host time, sample time and gap, and the test body compares them
// packet by packet.
constexpr uint64_t kMsNs = 1000000;
// Ten seconds, so that at(20) less 600 ms stays above zero in unsigned arithmetic.
constexpr uint64_t kStart = 10000 * kMsNs;  // the QPC clock at the first packet
constexpr size_t kFrames = 480;             // 10 ms

// The table fills this by position: the first four fields go in, the last three must come out.
struct Packet {
    uint64_t stampNs, nowNs;
    bool discontinuity, stampError;
    uint64_t hostNs, sampleTime;  // what must come out
    bool gap;
};

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct StampCase {
    const char* name;
    std::vector<Packet> packets;
};

class Stamps : public ::testing::TestWithParam<StampCase> {};

TEST_P(Stamps, GiveWhatTheRingGets) {
    StampCheck check;
    const std::vector<Packet>& packets = GetParam().packets;
    for (size_t i = 0; i < packets.size(); ++i) {
        const Packet& p = packets[i];
        const Stamped got = stampPacket(check, p.stampNs, p.nowNs, kFrames, 48000, p.discontinuity, p.stampError);
        EXPECT_EQ(got.hostNs, p.hostNs) << "packet " << i;
        EXPECT_EQ(got.sampleTime, p.sampleTime) << "packet " << i;
        EXPECT_EQ(got.gap, p.gap) << "packet " << i;
    }
}

// Read 2 ms after each packet ends: stamp s, read at s + 12 ms.
constexpr uint64_t at(uint64_t ms) { return kStart + ms * kMsNs; }

// The moment of reading stands for the packet's end, so a replaced stamp is that less 10 ms: read
// at 12, stamped 2. In never_back, a stamp not later than the last one given becomes that one plus
// 10 ms, hence 10, then 20. Sample time grows by 480 a packet whatever the stamps do, unless a
// flag is set: the first packet ends at 10 and the next starts at 110, so 100 ms, or 4800 frames,
// are added.
INSTANTIATE_TEST_SUITE_P(
    Cases, Stamps,
    ::testing::Values(
        StampCase{"kept_as_the_device_gives_them_jitter_and_all",
                  {{at(0), at(12), false, false, at(0), 0, false},
                   {at(10) + 300000, at(22), false, false, at(10) + 300000, 480, false},
                   {at(20) - 200000, at(32), false, false, at(20) - 200000, 960, false}}},
        StampCase{"a_first_packet_flagged_discontinuous_is_no_gap",
                  {{at(0), at(12), true, false, at(0), 0, false}, {at(10), at(22), false, false, at(10), 480, false}}},
        StampCase{"more_than_500_ms_off_is_the_moment_of_reading_less_the_packet",
                  {{at(0), at(12), false, false, at(0), 0, false},
                   {at(10) + 600 * kMsNs, at(22), false, false, at(12), 480, false},
                   {at(20) - 600 * kMsNs, at(32), false, false, at(22), 960, false},
                   {at(30) + 400 * kMsNs, at(42), false, false, at(30) + 400 * kMsNs, 1440, false}}},
        StampCase{"none_at_all_is_the_moment_of_reading",
                  {{0, at(12), false, false, at(2), 0, false}}},
        StampCase{"never_back",
                  {{at(0), at(12), false, false, at(0), 0, false},
                   {at(0) - kMsNs, at(22), false, false, at(10), 480, false},
                   {at(10), at(32), false, false, at(20), 960, false}}},
        StampCase{"a_discontinuity_counts_the_audio_time_lost",
                  {{at(0), at(12), false, false, at(0), 0, false},
                   {at(110), at(122), true, false, at(110), 480 + 4800, true},
                   {at(120), at(132), false, false, at(120), 480 + 4800 + 480, false}}},
        StampCase{"a_stamp_error_takes_the_moment_of_reading_and_counts_what_was_lost",
                  {{at(0), at(12), false, false, at(0), 0, false},
                   {at(55), at(60), false, true, at(50), 480 + 1920, true}}},
        StampCase{"a_discontinuity_with_nothing_lost_is_no_gap",
                  {{at(0), at(12), false, false, at(0), 0, false},
                   {at(10), at(22), true, false, at(10), 480, false}}}),
    [](const ::testing::TestParamInfo<StampCase>& info) { return std::string(info.param.name); });

}  // namespace
