// The writer's converter (convert.cpp): the source's channels mixed to the
// output's, resampled (speexdsp), and encoded.
#pragma once

#include <speex/speex_resampler.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "app/capture/options.h"

// The quality of every resampler here, the converter's and the aligner's:
// speexdsp's default, cubeb's and PulseAudio's choice, an anti-aliasing
// filter well below -50 dB for a few percent of a core at 48 kHz stereo,
// where higher qualities cost several times as much.
constexpr int kResamplerQuality = SPEEX_RESAMPLER_QUALITY_DEFAULT;

// The converter: the source's channels mixed to the output's, resampled from
// the source's rate to the output's (speexdsp), and encoded.
struct Converter;
std::shared_ptr<Converter> makeConverter(const Options& options);
// The source's rate from now on: a live resampler changes rate mid-stream;
// at the output's own rate none runs.
void setSourceRate(Converter& converter, uint32_t rate);
// Mixes and resamples `frames` frames of `channels` interleaved samples
// (nullptr: silence); the output frames it made, which lastConverted holds,
// interleaved at the output's system channels, until the next call (or, at
// the output's rate and channels, `samples` itself: as long as they live).
size_t convertFloats(Converter& converter, const float* samples, size_t frames, uint32_t channels);
const float* lastConverted(const Converter& converter);
// The output frames the resampler holds back until more input comes: the
// next input frame lands this far after the last output frame made.
double heldBack(const Converter& converter);
// Appends `count` samples in the output's format to `out`.
void encodeSamples(const float* samples, size_t count, Format format, std::vector<unsigned char>& out);
