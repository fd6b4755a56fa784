// The converter: mix to the output's channels, resample with speexdsp, then
// encode. Runs in the writer thread, never in a real-time one.
#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "app/capture/capture.h"
#include "app/capture/convert.h"

// Turns interleaved float frames into output bytes in separate steps: convertFloats mixes into
// `mixed`, resamples into `resampled` if a resampler exists, and points `last` at whichever holds
// the result; encodeSamples, which keeps no state, makes the bytes. setSourceRate has to come
// first, since without a resampler frames pass through at the rate they came. The pointer from
// lastConverted goes stale at the next convertFloats, which may move the buffers. Nothing here
// locks, so one thread at a time may use a Converter.
struct Converter {
    Options options;
    uint32_t sourceRate = 0;
    SpeexResamplerState* resampler = nullptr;  // none at the output's own rate
    std::vector<float> mixed, resampled;
    const float* last = nullptr;  // what the last convert made
    uint64_t consumed = 0;        // source frames the resampler has taken since it was made

    // The raw pointer is owned here, so a Converter must not be copied: both copies would destroy
    // the same resampler.
    ~Converter() {
        if (resampler != nullptr) speex_resampler_destroy(resampler);
    }
};

std::shared_ptr<Converter> makeConverter(const Options& options) {
    auto converter = std::make_shared<Converter>();
    converter->options = options;
    return converter;
}

void setSourceRate(Converter& converter, uint32_t rate) {
    // A rate of 0 keeps the one before; convertFloats and heldBack divide by it.
    if (rate == converter.sourceRate || rate == 0) return;
    converter.sourceRate = rate;
    const uint32_t out = converter.options.rate;
    if (rate == out) {
        if (converter.resampler != nullptr) speex_resampler_destroy(converter.resampler);
        converter.resampler = nullptr;
    } else if (converter.resampler != nullptr) {
        // The filter's history survives the change, so `consumed` runs on too.
        speex_resampler_set_rate(converter.resampler, rate, out);
    } else {
        int error = 0;
        converter.resampler = speex_resampler_init(converter.options.channels, rate, out, kResamplerQuality, &error);
        // Drops the filter's leading zeros, so the first frame out answers to the first frame in.
        if (converter.resampler != nullptr) speex_resampler_skip_zeros(converter.resampler);
        converter.consumed = 0;
    }
}

namespace {

// Mono is the mean of the source's channels; stereo from one channel is that
// sample twice, from more than two the first two.
void mix(const float* from, size_t frames, uint32_t channels, uint32_t outChannels, std::vector<float>& to) {
    to.resize(frames * outChannels);
    // Silence still fills its full count of frames, so the stream's length holds.
    if (from == nullptr || channels == 0) {
        std::fill(to.begin(), to.end(), 0.0f);
        return;
    }
    for (size_t f = 0; f < frames; ++f) {
        const float* frame = from + f * channels;
        if (outChannels == 1) {
            float sum = 0;
            for (uint32_t c = 0; c < channels; ++c) sum += frame[c];
            to[f] = channels == 1 ? sum : sum / static_cast<float>(channels);
        } else {
            to[2 * f] = frame[0];
            to[2 * f + 1] = frame[channels > 1 ? 1 : 0];
        }
    }
}

}  // namespace

namespace {

// As std::lround of the sample scaled, without a call for each: the part
// after the point is exact at these magnitudes.
int16_t toS16(float sample) {
    const float scaled = std::max(-1.0f, std::min(1.0f, sample)) * 32767.0f;
    auto whole = static_cast<int>(scaled);
    const float rest = scaled - static_cast<float>(whole);
    if (rest >= 0.5f) ++whole;
    if (rest <= -0.5f) --whole;
    return static_cast<int16_t>(whole);
}

}  // namespace

void encodeSamples(const float* samples, size_t count, Format format, std::vector<unsigned char>& out) {
    const size_t start = out.size();
    out.resize(start + count * (format == Format::f32le ? 4 : 2));
    unsigned char* to = out.data() + start;
    if (format == Format::f32le) {
        for (size_t i = 0; i < count; ++i) {
            uint32_t bits;
            std::memcpy(&bits, &samples[i], sizeof bits);
            for (int b = 0; b < 4; ++b) *to++ = static_cast<unsigned char>(bits >> (8 * b));
        }
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        const auto bits = static_cast<uint16_t>(toS16(samples[i]));
        *to++ = static_cast<unsigned char>(bits);
        *to++ = static_cast<unsigned char>(bits >> 8);
    }
}

size_t convertFloats(Converter& converter, const float* samples, size_t frames, uint32_t channels) {
    const uint32_t outChannels = converter.options.channels;
    // Samples already in the output's channels are used where they are.
    const float* in = samples;
    if (samples == nullptr || channels != outChannels) {
        mix(samples, frames, channels, outChannels, converter.mixed);
        in = converter.mixed.data();
    }
    if (converter.resampler == nullptr) {
        converter.last = in;
        return frames;
    }
    converter.consumed += frames;
    const double ratio = static_cast<double>(converter.options.rate) / converter.sourceRate;
    converter.resampled.resize((static_cast<size_t>(static_cast<double>(frames) * ratio) + 64) * outChannels);
    size_t made = 0, used = 0;
    while (used < frames) {
        spx_uint32_t taken = static_cast<spx_uint32_t>(frames - used);
        spx_uint32_t room = static_cast<spx_uint32_t>(converter.resampled.size() / outChannels - made);
        if (room == 0) {
            converter.resampled.resize(converter.resampled.size() + 1024 * outChannels);
            continue;
        }
        speex_resampler_process_interleaved_float(converter.resampler, in + used * outChannels, &taken,
                                                  converter.resampled.data() + made * outChannels, &room);
        used += taken;
        made += room;
        if (taken == 0 && room == 0) break;
    }
    converter.last = converter.resampled.data();
    return made;
}

const float* lastConverted(const Converter& converter) { return converter.last; }

double heldBack(const Converter& converter) {
    if (converter.resampler == nullptr || converter.sourceRate == 0) return 0;
    // A new resampler holds back what it has taken, until it has its
    // filter's half.
    const uint64_t held = std::min<uint64_t>(converter.consumed, speex_resampler_get_input_latency(converter.resampler));
    // From input frames to output frames, fraction kept: 32 held at 24000 Hz are 64 at 48000.
    return static_cast<double>(held) * converter.options.rate / converter.sourceRate;
}
