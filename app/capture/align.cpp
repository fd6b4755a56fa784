// The aligner: the mic's part placed on the system's timeline. Two devices
// have two clocks; the host time stamps of both say when each sample was
// heard, and so at which output frame it belongs. The mic's samples go
// through a speexdsp resampler of their own (its rate to the output's), whose
// fractional ratio is adjusted slowly from the difference between where its
// samples land and where their time stamps say they belong: a mic clock 100
// ppm fast is taken up within seconds, and then held to a fraction of a
// millisecond. A difference too large to take up so (a rebuild, a stall)
// places the part afresh, with silence or samples let go.
#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <deque>

#include "app/capture/capture.h"
#include "app/capture/convert.h"
#include "app/capture/align.h"

namespace {

constexpr double kPlaceAfreshSeconds = 0.05;  // a difference larger than this is not taken up
constexpr double kGainPerSecond = 0.5;        // of the ratio, per second of difference: settles in about 2 s
constexpr double kSmoothingSeconds = 0.5;     // the difference is averaged over about this long
constexpr double kLargestAdjustment = 0.002;  // 2000 ppm, far beyond any real pair of clocks
// The ratio's denominator, as speexdsp (1.2.1, here) needs it:
// - a prime, and no numerator a multiple of it, so that no ratio reduces to
//   a small fraction: speexdsp filters a small fraction from a table of its
//   own and a large one by interpolation, and a change of ratio that
//   switches between the two overruns its buffers;
// - below 65536: a change of ratio rescales the filter's phase by the new
//   denominator over the old, in 32 bits, and one that would overflow is
//   refused, the ratio's numbers changed and its stepping not.
// The ratio then moves in steps of about 6 ppm; the loop below dithers
// between two of them.
constexpr uint32_t kRatioDenominator = 65521;

}  // namespace

struct Aligner {
    uint32_t outputRate = 0;
    uint32_t rate = 0;                    // the mic's, as the resampler has it
    SpeexResamplerState* resampler = nullptr;
    bool placed = false;
    double difference = 0;                // smoothed: where samples belong less where they land, in seconds
    double adjustment = 0;                // of the ratio, as last set
    // What was resampled, for output frames [base, next); where `next` is
    // below `base`, the samples made for frames already written are let go.
    std::deque<float> samples;
    uint64_t base = 0;
    int64_t next = 0;  // before the stream's start, too, for a mic heard before it
    std::vector<float> made;
    uint64_t consumed = 0;  // input samples the resampler has taken since it was placed

    ~Aligner() {
        if (resampler != nullptr) speex_resampler_destroy(resampler);
    }
};

namespace {

// Input samples per output sample: the mic's rate over the output's, a
// little more when the mic's clock runs fast.
spx_uint32_t ratioNumerator(const Aligner& aligner, uint32_t rate) {
    auto numerator = static_cast<spx_uint32_t>(
        std::llround(static_cast<double>(rate) / aligner.outputRate * kRatioDenominator * (1 + aligner.adjustment)));
    return numerator % kRatioDenominator == 0 ? numerator + 1 : numerator;
}

void setRatio(Aligner& aligner) {
    speex_resampler_set_rate_frac(aligner.resampler, ratioNumerator(aligner, aligner.rate), kRatioDenominator, aligner.rate,
                                  aligner.outputRate);
}

// The resampler as new, and the part's next sample at output frame `at`:
// silence up to there, or what was made for frames from there on let go.
void placeAt(Aligner& aligner, uint32_t rate, double at) {
    aligner.adjustment = 0;
    aligner.difference = 0;
    if (aligner.resampler == nullptr || rate != aligner.rate) {
        if (aligner.resampler != nullptr) speex_resampler_destroy(aligner.resampler);
        int error = 0;
        aligner.rate = rate;
        aligner.resampler = speex_resampler_init_frac(1, ratioNumerator(aligner, rate), kRatioDenominator, rate,
                                                      aligner.outputRate, kResamplerQuality, &error);
    } else {
        speex_resampler_reset_mem(aligner.resampler);
        setRatio(aligner);
    }
    if (aligner.resampler != nullptr) speex_resampler_skip_zeros(aligner.resampler);
    const int64_t first = std::llround(at);
    const auto base = static_cast<int64_t>(aligner.base);
    if (first < base) {
        aligner.samples.clear();
    } else if (first > base + static_cast<int64_t>(aligner.samples.size())) {
        aligner.samples.resize(static_cast<size_t>(first - base), 0.0f);  // silence until it
    } else {
        aligner.samples.resize(static_cast<size_t>(first - base));
    }
    aligner.next = first;
    aligner.consumed = 0;
    aligner.placed = true;
}

// The output frame where the next input sample will land: after what was
// made, and what the resampler holds back. Read off the resampler itself,
// not worked out from the ratio, whose changes speexdsp follows with small
// shifts of its own.
double landing(const Aligner& aligner) {
    const uint64_t held = std::min<uint64_t>(aligner.consumed, speex_resampler_get_input_latency(aligner.resampler));
    return static_cast<double>(aligner.next) + static_cast<double>(held) * aligner.outputRate / aligner.rate;
}

}  // namespace

std::shared_ptr<Aligner> makeAligner(uint32_t outputRate) {
    auto aligner = std::make_shared<Aligner>();
    aligner->outputRate = outputRate;
    return aligner;
}

void restartMic(Aligner& aligner) { aligner.placed = false; }

void alignMic(Aligner& aligner, const float* mono, size_t frames, uint32_t rate, double at) {
    if (frames == 0 || rate == 0) return;
    const double outputRate = aligner.outputRate;
    const double off = aligner.placed && aligner.resampler != nullptr ? (at - landing(aligner)) / outputRate : 0;  // seconds
    if (!aligner.placed || rate != aligner.rate || std::fabs(off) > kPlaceAfreshSeconds) {
        placeAt(aligner, rate, at);
    } else {
        const double chunkSeconds = static_cast<double>(frames) / rate;
        aligner.difference += (off - aligner.difference) * std::min(1.0, chunkSeconds / kSmoothingSeconds);
        // Landing early means too few samples made: fewer input samples an
        // output sample, a smaller ratio.
        const double adjustment =
            std::clamp(-kGainPerSecond * aligner.difference, -kLargestAdjustment, kLargestAdjustment);
        if (std::fabs(adjustment - aligner.adjustment) > 1e-6) {
            aligner.adjustment = adjustment;
            setRatio(aligner);
        }
    }
    if (aligner.resampler == nullptr) return;
    aligner.made.resize(static_cast<size_t>(static_cast<double>(frames) * outputRate / rate) + 64);
    size_t used = 0;
    for (int rounds = 0; used < frames && rounds < 64; ++rounds) {
        spx_uint32_t in = static_cast<spx_uint32_t>(frames - used);
        spx_uint32_t room = static_cast<spx_uint32_t>(aligner.made.size());
        speex_resampler_process_float(aligner.resampler, 0, mono + used, &in, aligner.made.data(), &room);
        for (spx_uint32_t i = 0; i < room; ++i, ++aligner.next) {
            if (aligner.next >= static_cast<int64_t>(aligner.base)) aligner.samples.push_back(aligner.made[i]);
        }
        used += in;
        aligner.consumed += in;
        if (in == 0 && room == 0) break;
    }
}

void takeMic(Aligner& aligner, uint64_t from, size_t count, float* out) {
    // Let go of what lies before `from`.
    if (from > aligner.base) {
        const uint64_t drop = std::min<uint64_t>(from - aligner.base, aligner.samples.size());
        aligner.samples.erase(aligner.samples.begin(), aligner.samples.begin() + static_cast<std::ptrdiff_t>(drop));
        aligner.base = from;
    }
    for (size_t i = 0; i < count; ++i) {
        const uint64_t frame = from + i;
        out[i] = frame >= aligner.base && frame - aligner.base < aligner.samples.size()
                     ? aligner.samples[static_cast<size_t>(frame - aligner.base)]
                     : 0.0f;
    }
}

uint64_t micReadyUpTo(const Aligner& aligner) {
    return aligner.next > static_cast<int64_t>(aligner.base) ? static_cast<uint64_t>(aligner.next) : aligner.base;
}
