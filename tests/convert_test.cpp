// The writer's converter alone: a source's channels mixed to the output's,
// its rate resampled to the output's, and the samples encoded, each checked
// on a tone or on known values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "app/capture/convert.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// A second of a 1 kHz tone at `rate`, through the converter in 10 ms
// chunks: the frames that come out at 48 kHz, and their rising zero
// crossings on the first channel.
struct Through {
    size_t frames = 0;
    size_t rises = 0;
    double peak = 0;
};

Through toneThrough(uint32_t rate, uint32_t channels, uint32_t outChannels) {
    Options options;
    options.channels = outChannels;
    std::shared_ptr<Converter> converter = makeConverter(options);
    setSourceRate(*converter, rate);
    Through through;
    float before = 0;
    const size_t chunk = rate / 100;
    std::vector<float> samples(chunk * channels);
    for (size_t at = 0; at < rate; at += chunk) {
        for (size_t f = 0; f < chunk; ++f) {
            for (uint32_t c = 0; c < channels; ++c) {
                samples[f * channels + c] = static_cast<float>(0.5 * std::sin(2 * kPi * 1000 * double(at + f) / rate));
            }
        }
        const size_t made = convertFloats(*converter, samples.data(), chunk, channels);
        const float* out = lastConverted(*converter);
        for (size_t f = 0; f < made; ++f) {
            const float now = out[f * outChannels];
            if (before < 0 && now >= 0) ++through.rises;
            through.peak = std::max(through.peak, double{std::fabs(now)});
            before = now;
        }
        through.frames += made;
    }
    return through;
}

TEST(Converter, ResamplesToTheOutputRateKeepingPitchAndLevel) {
    for (uint32_t rate : {44100u, 48000u, 96000u, 16000u}) {
        const Through through = toneThrough(rate, 2, 2);
        // The resampler holds back its filter's half, a few ms at most.
        EXPECT_NEAR(double(through.frames), 48000, 200) << rate << " Hz";
        EXPECT_NEAR(double(through.rises), 1000, 5) << rate << " Hz";  // what is held back is a few cycles
        EXPECT_NEAR(through.peak, 0.5, 0.02) << rate << " Hz";
    }
}

TEST(Converter, MixesChannels) {
    struct Case {
        uint32_t channels, outChannels;
        std::vector<float> in, out;  // one frame
    };
    const Case cases[] = {
        {2, 1, {0.5f, 0.1f}, {0.3f}},            // mono: the mean
        {6, 1, {0.6f, 0, 0, 0, 0, 0}, {0.1f}},   // of every channel
        {1, 2, {0.25f}, {0.25f, 0.25f}},         // stereo from mono: twice
        {6, 2, {0.1f, 0.2f, 0.9f, 0.9f, 0.9f, 0.9f}, {0.1f, 0.2f}},  // the first two
        {2, 2, {0.1f, -0.2f}, {0.1f, -0.2f}},   // as they came
    };
    for (const Case& c : cases) {
        Options options;
        options.channels = c.outChannels;
        std::shared_ptr<Converter> converter = makeConverter(options);
        setSourceRate(*converter, 48000);
        ASSERT_EQ(convertFloats(*converter, c.in.data(), 1, c.channels), 1u);
        for (uint32_t i = 0; i < c.outChannels; ++i) {
            EXPECT_FLOAT_EQ(lastConverted(*converter)[i], c.out[i]) << c.channels << " to " << c.outChannels;
        }
        ASSERT_EQ(convertFloats(*converter, nullptr, 1, c.channels), 1u);
        EXPECT_EQ(lastConverted(*converter)[0], 0.0f) << "silence";
    }
}

TEST(Converter, EncodesLittleEndianAndClampsS16) {
    // Rounded to the nearest, halves away from zero: 16383.5, -16383.5,
    // 8191.75, -24575.25, 16382.5 and -16382.5 once scaled.
    const float samples[] = {0.0f, 1.0f, -1.0f, 1.5f, -1.5f, 0.5f, -0.5f, 0.25f, -0.75f, 16383.0f / 32768, -16383.0f / 32768};
    std::vector<unsigned char> s16;
    encodeSamples(samples, 11, Format::s16le, s16);
    const std::vector<unsigned char> wanted = {0x00, 0x00, 0xff, 0x7f, 0x01, 0x80, 0xff, 0x7f, 0x01, 0x80, 0x00,
                                               0x40, 0x00, 0xc0, 0x00, 0x20, 0x01, 0xa0, 0xff, 0x3f, 0x01, 0xc0};
    EXPECT_EQ(s16, wanted);
    std::vector<unsigned char> f32 = {0xAA};  // appended after what is there
    encodeSamples(samples + 5, 1, Format::f32le, f32);
    EXPECT_EQ(f32, (std::vector<unsigned char>{0xAA, 0x00, 0x00, 0x00, 0x3f}));
}

}  // namespace
