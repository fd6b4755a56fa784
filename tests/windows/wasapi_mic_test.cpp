// The WASAPI backend's mic driven alone, as the core drives it, against a
// real default capture endpoint: under Wine, a private PulseAudio whose
// default source is a null sink's monitor while a tone plays into that sink
// (scripts/windows-wine-check.sh sets it up and names the tone in
// LOOPWIRE_TONE_HZ). Activation, the event-driven thread, the packet reads,
// the float format and the QPC stamps all run for real; the tone must come
// back at its pitch and level, in stamps that go forward with the audio.
#include <windows.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/capture/backend.h"
#include "app/capture/capture.h"
#include "app/capture/platform.h"

extern const Backend kWasapiBackend;

namespace {

struct Chunk {
    ChunkHeader header;
    std::vector<float> samples;
};

// Every chunk in a ring that has not wrapped.
std::vector<Chunk> chunksOf(const Ring& ring) {
    std::vector<Chunk> chunks;
    const size_t head = ring.head.load();
    EXPECT_LT(head, ring.bytes.size()) << "the ring wrapped: the test reads it as one stretch";
    for (size_t at = 0; at + sizeof(ChunkHeader) <= head;) {
        Chunk chunk;
        std::memcpy(&chunk.header, ring.bytes.data() + at, sizeof chunk.header);
        chunk.samples.resize(size_t{chunk.header.frames} * chunk.header.channels);
        std::memcpy(chunk.samples.data(), ring.bytes.data() + at + sizeof chunk.header, chunk.samples.size() * sizeof(float));
        at += sizeof chunk.header + chunk.samples.size() * sizeof(float);
        chunks.push_back(std::move(chunk));
    }
    return chunks;
}

TEST(WasapiMic, RecordsTheToneOnTheDefaultCaptureEndpoint) {
    const char* toneText = std::getenv("LOOPWIRE_TONE_HZ");
    ASSERT_NE(toneText, nullptr) << "LOOPWIRE_TONE_HZ names the tone that plays into the default capture endpoint";
    const double tone = std::atof(toneText);

    Shared shared;
    shared.options.mic = true;
    shared.mic.ring.bytes.assign(size_t{4} << 20, 0);
    const MainWake wake(shared);
    ASSERT_TRUE(wake.made);
    std::shared_ptr<Source> source = kWasapiBackend.source->open(shared);
    std::shared_ptr<MicSource> mic = kWasapiBackend.mic->open(shared, *source);
    const std::optional<std::string> why = kWasapiBackend.mic->build(*mic, 1);
    ASSERT_FALSE(why.has_value()) << *why;
    Sleep(2000);
    const MicNews news = kWasapiBackend.mic->service(*mic);
    kWasapiBackend.mic->tearDown(*mic);
    kWasapiBackend.mic->close(*mic);
    kWasapiBackend.source->close(*source);
    EXPECT_EQ(news.rebuild, Rebuild::none);

    const uint32_t rate = shared.mic.sourceRate, channels = shared.micChannels;
    ASSERT_GT(rate, 0u);
    ASSERT_GT(channels, 0u);
    const std::vector<Chunk> chunks = chunksOf(shared.mic.ring);
    ASSERT_GT(chunks.size(), 10u) << "event-driven packets, many a second";
    std::vector<float> first;  // the first channel, after the first quarter second
    uint64_t frames = 0;
    for (size_t i = 0; i < chunks.size(); ++i) {
        const ChunkHeader& header = chunks[i].header;
        EXPECT_EQ(header.channels, channels);
        EXPECT_EQ(header.generation, 1u);
        EXPECT_EQ(header.sampleTime, frames) << "chunk " << i << ": the count goes on without a gap";
        if (i > 0) {
            EXPECT_GT(header.hostNs, chunks[i - 1].header.hostNs) << "chunk " << i << ": stamps go forward";
        }
        frames += header.frames;
        for (uint32_t f = 0; f < header.frames; ++f) {
            if (header.sampleTime + f >= rate / 4) first.push_back(chunks[i].samples[size_t{f} * channels]);
        }
    }
    // At least a second of audio in two, stamped within a second of the
    // audio time they hold.
    ASSERT_GT(frames, uint64_t{rate}) << "frames recorded in 2 s";
    const uint64_t spanNs = chunks.back().header.hostNs - chunks.front().header.hostNs;
    const uint64_t audioNs = (frames - chunks.back().header.frames) * 1000000000ull / rate;
    EXPECT_LT(spanNs > audioNs ? spanNs - audioNs : audioNs - spanNs, 1000000000ull) << "stamps and audio time apart";

    // The pitch, from rising zero crossings, and the level (the tone's peak
    // is 0.5, so its RMS is 0.5 / sqrt 2).
    size_t rises = 0;
    double squares = 0;
    for (size_t i = 1; i < first.size(); ++i) {
        if (first[i - 1] < 0 && first[i] >= 0) ++rises;
        squares += double{first[i]} * first[i];
    }
    const double seconds = static_cast<double>(first.size()) / rate;
    EXPECT_NEAR(rises / seconds, tone, tone * 0.02) << "pitch";
    EXPECT_NEAR(std::sqrt(squares / first.size()), 0.5 / std::sqrt(2.0), 0.05) << "level";
}

}  // namespace
