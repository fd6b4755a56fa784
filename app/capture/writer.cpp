// The ring's two ends: deliverFrames on a source's real-time thread, and the
// writer, which converts, writes standard output without ever blocking in
// write, and places in the stream the events that have a position there.
// The writer's passes run on its own thread, or, where a backend's thread is
// not a real-time one, on that thread as it delivers (writeOnDelivery).
#include <errno.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "app/capture/capture.h"
#include "app/capture/wav.h"
#include "app/capture/convert.h"
#include "app/capture/align.h"
#include "app/capture/platform.h"
#include "app/reply.h"

namespace {

// Dropped frames are said at most once a second of the wall clock.
constexpr std::chrono::seconds kSummaryEvery{1};
constexpr uint64_t kMeasureNs = 2000000000;  // the stretch over which a source's real rate is measured

size_t ringFree(const Ring& ring) {
    return ring.bytes.size() - (ring.head.load(std::memory_order_relaxed) - ring.tail.load(std::memory_order_acquire));
}

void ringCopyIn(Ring& ring, size_t at, const void* from, size_t size) {
    const size_t capacity = ring.bytes.size();
    const size_t offset = at % capacity;
    const size_t first = std::min(size, capacity - offset);
    std::memcpy(ring.bytes.data() + offset, from, first);
    std::memcpy(ring.bytes.data(), static_cast<const unsigned char*>(from) + first, size - first);
}

void ringCopyOut(const Ring& ring, size_t at, void* to, size_t size) {
    const size_t capacity = ring.bytes.size();
    const size_t offset = at % capacity;
    const size_t first = std::min(size, capacity - offset);
    std::memcpy(to, ring.bytes.data() + offset, first);
    std::memcpy(static_cast<unsigned char*>(to) + first, ring.bytes.data(), size - first);
}

// The next chunk, or false when the ring is empty.
bool ringPop(Ring& ring, ChunkHeader& header, std::vector<float>& samples) {
    const size_t tail = ring.tail.load(std::memory_order_relaxed);
    if (ring.head.load(std::memory_order_acquire) == tail) return false;
    ringCopyOut(ring, tail, &header, sizeof header);
    samples.resize(static_cast<size_t>(header.frames) * header.channels);
    ringCopyOut(ring, tail + sizeof header, samples.data(), samples.size() * sizeof(float));
    ring.tail.store(tail + sizeof header + samples.size() * sizeof(float), std::memory_order_release);
    return true;
}

}  // namespace

namespace {

thread_local bool deliveringHere = false;

bool writeOnDelivery(Shared& shared);

// The writer is woken by each build's first buffer, then once the backend's
// writerWakeNs of its audio has come: each wake is two switches of thread,
// and at 512 frames a buffer they were most of the tool's own CPU.
void wakeWriter(Shared& shared, Part& part, uint32_t generation, size_t frames, uint32_t rate) {
    const uint64_t ns = rate > 0 ? frames * 1000000000ull / rate : shared.writerWakeNs;
    const uint64_t gathered = part.unsignalledNs.load(std::memory_order_relaxed) + ns;
    const bool first = part.wokenFor.load(std::memory_order_relaxed) != generation;
    if (gathered < shared.writerWakeNs && !first) {
        part.unsignalledNs.store(gathered, std::memory_order_relaxed);
        return;
    }
    part.unsignalledNs.store(0, std::memory_order_relaxed);
    part.wokenFor.store(generation, std::memory_order_relaxed);
    if (shared.writesOnDelivery && deliveringHere && writeOnDelivery(shared)) return;
    signalWakeup(shared.writerWake);
}

}  // namespace

void deliverFrames(Shared& shared, Part& part, uint32_t generation, const float* const* planes, const uint32_t* channels,
                   uint32_t planeCount, size_t frames, uint64_t hostNs, uint64_t sampleTime) {
    uint32_t total = 0;
    for (uint32_t p = 0; p < planeCount; ++p) total += planes[p] != nullptr ? channels[p] : 0;
    const uint32_t rate = part.sourceRate.load(std::memory_order_relaxed);
    part.calls.fetch_add(1, std::memory_order_relaxed);
    part.lastHeardNs.store(hostNs, std::memory_order_relaxed);
    if (rate > 0) part.lastBufferNs.store(frames * 1000000000ull / rate, std::memory_order_relaxed);
    if (total == 0 || frames == 0) return;
    Ring& ring = part.ring;
    const size_t size = sizeof(ChunkHeader) + frames * total * sizeof(float);
    if (size > ringFree(ring)) {
        part.pendingDropped.fetch_add(frames, std::memory_order_relaxed);
        return;
    }
    ChunkHeader header;
    header.frames = static_cast<uint32_t>(frames);
    header.channels = total;
    header.generation = generation;
    header.rate = rate;
    header.deviceRate = part.deviceRate.load(std::memory_order_relaxed);
    header.deviceChannels = part.deviceChannels.load(std::memory_order_relaxed);
    header.hostNs = hostNs;
    header.sampleTime = sampleTime;
    header.droppedBefore = part.pendingDropped.exchange(0, std::memory_order_relaxed);
    const size_t head = ring.head.load(std::memory_order_relaxed);
    ringCopyIn(ring, head, &header, sizeof header);
    // Interleaved as it is copied: a copy, not a conversion.
    size_t at = head + sizeof header;
    if (planeCount == 1) {
        ringCopyIn(ring, at, planes[0], frames * total * sizeof(float));
        ring.head.store(head + size, std::memory_order_release);
        wakeWriter(shared, part, generation, frames, rate);
        return;
    }
    const size_t capacity = ring.bytes.size();
    for (size_t f = 0; f < frames; ++f) {
        for (uint32_t p = 0; p < planeCount; ++p) {
            if (planes[p] == nullptr) continue;
            for (uint32_t c = 0; c < channels[p]; ++c) {
                const float value = planes[p][f * channels[p] + c];
                const size_t offset = at % capacity;
                if (offset + sizeof value <= capacity) std::memcpy(ring.bytes.data() + offset, &value, sizeof value);
                else ringCopyIn(ring, at, &value, sizeof value);
                at += sizeof value;
            }
        }
    }
    ring.head.store(head + size, std::memory_order_release);
    wakeWriter(shared, part, generation, frames, rate);
}

DeliveringHere::DeliveringHere() { deliveringHere = true; }
DeliveringHere::~DeliveringHere() { deliveringHere = false; }

void queueEvent(Shared& shared, std::string line) {
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        shared.events.push_back(std::move(line));
    }
    wakeMain(shared);
}

namespace {

const char* formatName(Format format) { return format == Format::f32le ? "f32le" : "s16le"; }

// A second of the stream's levels, channel by channel.
struct Levels {
    uint64_t from = 0;  // its first frame
    uint64_t frames = 0;
    std::vector<float> peak;
    std::vector<double> squares;
};

// What the writer knows of the stream so far.
struct Stream {
    std::shared_ptr<Converter> converter;
    uint64_t frame = 0;           // output frames made, the position of what comes next
    bool any = false;             // a chunk has come
    uint32_t generation = 0, rate = 0, channels = 0;
    uint32_t deviceRate = 0;      // the device's own, as said: `rate` unless the server converts
    uint32_t deviceChannels = 0;  // and its channels: `channels` unless the server mixes them
    uint32_t measuredRate = 0;    // the rate the time stamps show, where they disagree with the label
    uint64_t nextHostNs = 0;      // when the frame after the last chunk is due
    uint64_t nextSampleTime = 0;  // the device's count of that frame
    uint64_t stretchHostNs = 0, stretchSampleTime = 0;  // a stretch without a change, for measuring the rate
    Levels levels;
    uint64_t dropped = 0, droppedFrame = 0;        // the system's, in output frames, since last said
    uint64_t micDropped = 0, micDroppedFrame = 0;  // the mic's
    std::chrono::steady_clock::time_point droppedSaid;
    // The system's frames made and not yet written: they wait for the mic's.
    std::vector<float> pending;
    uint64_t pendingFrom = 0;     // the output frame of pending's first
    uint64_t written = 0;         // output frames handed to `out`
    // Where the system's time stamps fall in the output: the last chunk's.
    uint64_t anchorNs = 0;
    double anchorFrame = 0;
    // The mic's part.
    std::shared_ptr<Aligner> aligner;
    bool micAny = false;
    uint32_t micGeneration = 0, micRate = 0;
    std::vector<float> mono, assembled;
    bool micZeros = false;
    uint64_t micZerosNs = 0, micZerosFrame = 0;
    bool micSilentSaid = false;
    std::chrono::steady_clock::time_point micCameAt;  // when the mic's last chunk came
};

// How long the system's frames wait for the mic's before they are written
// with silence in its place: this much audio, and this long since the mic's
// last chunk (a loaded machine delays a thread by more than the audio time).
constexpr uint64_t kMicWaitNs = 200000000;
constexpr std::chrono::milliseconds kMicWaitWall{250};

uint32_t effectiveRate(const Stream& stream) { return stream.measuredRate != 0 ? stream.measuredRate : stream.rate; }

// The rate a chunk's device runs at, as the events say it.
uint32_t deviceRateOf(const ChunkHeader& chunk) { return chunk.deviceRate != 0 ? chunk.deviceRate : chunk.rate; }
uint32_t deviceChannelsOf(const ChunkHeader& chunk) { return chunk.deviceChannels != 0 ? chunk.deviceChannels : chunk.channels; }

// An event's members, and "source":"system" or "mic" with --mic.
std::string eventOf(const Shared& shared, std::vector<std::pair<std::string_view, JsonValue>> members, const char* part) {
    if (shared.options.mic) members.emplace_back("source", jsonText(part));
    return jsonObject(members);
}

void sayFormat(Shared& shared, Stream& stream, uint32_t rate) {
    queueEvent(shared, eventOf(shared, {{"event", jsonText("format")}, {"sourceRate", jsonNumber(rate)},
                                        {"sourceChannels", jsonNumber(stream.deviceChannels)}, {"frame", jsonCount(stream.frame)}},
                               "system"));
}

void sayDropped(Shared& shared, Stream& stream) {
    if (stream.dropped > 0) {
        queueEvent(shared, eventOf(shared, {{"event", jsonText("dropped")}, {"frames", jsonCount(stream.dropped)},
                                            {"frame", jsonCount(stream.droppedFrame)}},
                                   "system"));
    }
    if (stream.micDropped > 0) {
        queueEvent(shared, eventOf(shared, {{"event", jsonText("dropped")}, {"frames", jsonCount(stream.micDropped)},
                                            {"frame", jsonCount(stream.micDroppedFrame)}},
                                   "mic"));
    }
    stream.dropped = 0;
    stream.micDropped = 0;
}

// The mic's frames that fell out of its ring, in output frames, from `at`.
void countMicDropped(Shared& shared, Stream& stream, uint64_t frames, uint32_t rate, uint64_t at) {
    if (frames == 0 || rate == 0) return;
    if (stream.micDropped == 0) stream.micDroppedFrame = at;
    stream.micDropped += frames * shared.options.rate / rate;
}

// A level in dB, rounded to a tenth, and no lower than -120.
JsonValue decibels(double amplitude) {
    const double db = amplitude > 0 ? std::max(-120.0, 20 * std::log10(amplitude)) : -120.0;
    char text[16];
    std::snprintf(text, sizeof text, "%.1f", std::round(db * 10) / 10);
    return {text};
}

JsonValue decibelList(const std::vector<double>& amplitudes) {
    std::string list = "[";
    for (size_t c = 0; c < amplitudes.size(); ++c) list += (c > 0 ? "," : "") + decibels(amplitudes[c]).encoded;
    return {list + "]"};
}

// Each second of output frames, its peak and RMS level in each channel.
void measureLevels(Shared& shared, Stream& stream, uint64_t at, const float* samples, size_t frames) {
    const uint32_t channels = outputChannels(shared.options);
    Levels& levels = stream.levels;
    levels.peak.resize(channels, 0.0f);
    levels.squares.resize(channels, 0.0);
    for (size_t f = 0; f < frames; ++f) {
        if (levels.frames == 0) levels.from = at + f;
        for (uint32_t c = 0; c < channels; ++c) {
            const float x = samples[f * channels + c];
            levels.peak[c] = std::max(levels.peak[c], std::fabs(x));
            levels.squares[c] += static_cast<double>(x) * x;
        }
        if (++levels.frames < shared.options.rate) continue;
        std::vector<double> peak(levels.peak.begin(), levels.peak.end()), rms(channels);
        for (uint32_t c = 0; c < channels; ++c) rms[c] = std::sqrt(levels.squares[c] / static_cast<double>(levels.frames));
        queueEvent(shared, jsonObject({{"event", jsonText("level")}, {"frame", jsonCount(levels.from)},
                                       {"peakDb", decibelList(peak)}, {"rmsDb", decibelList(rms)}}));
        levels.frames = 0;
        std::fill(levels.peak.begin(), levels.peak.end(), 0.0f);
        std::fill(levels.squares.begin(), levels.squares.end(), 0.0);
    }
}

// The system's frames the converter just made join those waiting, as far as
// --duration lets them.
void makeFrames(Shared& shared, Stream& stream, size_t made) {
    if (shared.durationReached) return;
    if (shared.options.durationMillis != 0) {
        const uint64_t limit = (shared.options.durationMillis * shared.options.rate + 500) / 1000;
        const uint64_t room = limit > stream.frame ? limit - stream.frame : 0;
        if (made >= room) {
            made = static_cast<size_t>(room);
            shared.durationReached = true;
            wakeMain(shared);
        }
    }
    const float* samples = lastConverted(*stream.converter);
    const size_t count = made * shared.options.channels;
    if (stream.pending.empty()) stream.pendingFrom = stream.frame;
    stream.pending.insert(stream.pending.end(), samples, samples + count);
    stream.frame += made;
}

// Writes into `out` the waiting frames that are whole: with the mic, those
// its part has reached, or that waited long enough (all of them at the end).
void writeFrames(Shared& shared, Stream& stream, std::vector<unsigned char>& out, bool all) {
    const uint32_t system = shared.options.channels, channels = outputChannels(shared.options);
    const uint64_t end = stream.pendingFrom + stream.pending.size() / system;
    uint64_t upTo = end;
    if (shared.options.mic && !all && !shared.micAbsent) {
        const uint64_t wait = kMicWaitNs * shared.options.rate / 1000000000;
        const uint64_t ready = stream.aligner ? micReadyUpTo(*stream.aligner) : 0;
        const bool late = std::chrono::steady_clock::now() - stream.micCameAt >= kMicWaitWall;
        upTo = std::min(end, late ? std::max(ready, end > wait ? end - wait : 0) : ready);
    }
    if (upTo <= stream.pendingFrom) return;
    const size_t frames = static_cast<size_t>(upTo - stream.pendingFrom);
    const float* samples = stream.pending.data();
    if (shared.options.mic) {
        stream.mono.resize(frames);
        if (stream.aligner) takeMic(*stream.aligner, stream.pendingFrom, frames, stream.mono.data());
        else std::fill(stream.mono.begin(), stream.mono.end(), 0.0f);
        stream.assembled.resize(frames * channels);
        for (size_t f = 0; f < frames; ++f) {
            std::copy_n(stream.pending.data() + f * system, system, stream.assembled.data() + f * channels);
            stream.assembled[f * channels + system] = stream.mono[f];
        }
        samples = stream.assembled.data();
    }
    if (shared.options.levels) measureLevels(shared, stream, stream.pendingFrom, samples, frames);
    encodeSamples(samples, frames * channels, shared.options.format, out);
    stream.pending.erase(stream.pending.begin(), stream.pending.begin() + static_cast<std::ptrdiff_t>(frames * system));
    stream.pendingFrom = upTo;
    stream.written = upTo;
}

// Silence for audio time that was lost, at the place it was lost.
void fillGap(Shared& shared, Stream& stream, uint64_t lostNs) {
    const uint32_t rate = effectiveRate(stream);
    const auto frames = static_cast<size_t>(std::llround(static_cast<double>(lostNs) * rate / 1e9));
    if (frames == 0) return;
    const uint64_t at = stream.frame;
    for (size_t done = 0; done < frames && !shared.durationReached;) {
        const size_t piece = std::min<size_t>(frames - done, 4096);
        makeFrames(shared, stream, convertFloats(*stream.converter, nullptr, piece, stream.channels));
        done += piece;
    }
    queueEvent(shared, eventOf(shared, {{"event", jsonText("gap")}, {"frames", jsonCount(stream.frame - at)}, {"frame", jsonCount(at)}},
                               "system"));
}

// The audio time lost just before a chunk. Within one build the device's
// count of frames says it: those it counted and never handed on (a stall, a
// hole), beyond what fell out of the ring; only more than half a buffer
// counts. A new build counts afresh, so there the host time stamps on both
// sides say it, drift left out.
uint64_t lostBefore(const Stream& stream, const ChunkHeader& chunk, bool rebuilt) {
    const uint32_t rate = std::max(effectiveRate(stream), 1u);
    if (rebuilt) {
        const uint64_t expected = stream.nextHostNs + chunk.droppedBefore * 1000000000ull / rate;
        return chunk.hostNs > expected ? chunk.hostNs - expected : 0;
    }
    const uint64_t expected = stream.nextSampleTime + chunk.droppedBefore;
    const uint64_t frames = chunk.sampleTime > expected ? chunk.sampleTime - expected : 0;
    return frames * 2 > chunk.frames ? frames * 1000000000ull / rate : 0;
}

// The frames that fell out of the ring just before a chunk, in output frames.
void countDropped(Shared& shared, Stream& stream, const ChunkHeader& chunk) {
    if (chunk.droppedBefore == 0) return;
    if (stream.dropped == 0) stream.droppedFrame = stream.frame;
    stream.dropped += chunk.droppedBefore * shared.options.rate / std::max(effectiveRate(stream), 1u);
}

void sayRebuilt(Shared& shared, const Stream& stream, uint32_t generation) {
    Rebuild reason = Rebuild::none;
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        auto found = shared.rebuilds.find(generation);
        if (found != shared.rebuilds.end()) reason = found->second;
    }
    queueEvent(shared, eventOf(shared, {{"event", jsonText("rebuilt")}, {"reason", jsonText(rebuildName(reason))},
                                        {"frame", jsonCount(stream.frame)}},
                               "system"));
}

// The run's first chunk: the output's format and the source's.
void sayStarted(Shared& shared, const ChunkHeader& chunk) {
    shared.started = true;
    std::vector<std::pair<std::string_view, JsonValue>> started = {
        {"event", jsonText("started")},
        {"sampleRate", jsonNumber(shared.options.rate)},
        {"channels", jsonNumber(outputChannels(shared.options))},
        {"format", jsonText(formatName(shared.options.format))},
        {"sourceRate", jsonNumber(deviceRateOf(chunk))},
        {"sourceChannels", jsonNumber(deviceChannelsOf(chunk))}};
    if (shared.options.mic) {
        started.emplace_back("micRate", jsonNumber(shared.mic.sourceRate.load()));
        started.emplace_back("micChannels", jsonNumber(shared.micChannels.load()));
        started.emplace_back("micDelayFrames", jsonCount(shared.micDelayFrames.load()));
    }
    if (shared.outputDelayFrames >= 0) {
        started.emplace_back("outputDelayFrames", jsonCount(static_cast<uint64_t>(shared.outputDelayFrames.load())));
    }
    started.emplace_back("hostTimeNs", jsonCount(chunk.hostNs));
    started.emplace_back("backend", jsonText(shared.backendName));
    queueEvent(shared, jsonObject(started));
}

// The rate the time stamps show, the device's count of frames against the
// host clock, over a stretch of one build and one format (`afresh` starts a
// stretch): one more than 1% off the label is a change of rate. The count
// runs on over a stall or a drop, so neither bends it.
void measureRate(Shared& shared, Stream& stream, const ChunkHeader& chunk, bool afresh) {
    if (afresh || chunk.hostNs < stream.stretchHostNs || chunk.sampleTime < stream.stretchSampleTime) {
        stream.stretchHostNs = chunk.hostNs;
        stream.stretchSampleTime = chunk.sampleTime;
    }
    if (chunk.hostNs - stream.stretchHostNs < kMeasureNs) return;
    const double measured = static_cast<double>(chunk.sampleTime - stream.stretchSampleTime) * 1e9 /
                            static_cast<double>(chunk.hostNs - stream.stretchHostNs);
    const auto whole = static_cast<uint32_t>(std::lround(measured));
    if (whole > 0 && std::fabs(measured / effectiveRate(stream) - 1) > 0.01) {
        stream.measuredRate = whole == stream.rate ? 0 : whole;
        setSourceRate(*stream.converter, whole);
        sayFormat(shared, stream, static_cast<uint32_t>(std::lround(measured * stream.deviceRate / stream.rate)));
    }
    stream.stretchHostNs = chunk.hostNs;
    stream.stretchSampleTime = chunk.sampleTime;
}

// The run of exact zeros the source hands over, for the main thread's
// silence and deaf-tap watches: a chunk of them from output frame `at`.
void noteZeros(Shared& shared, const Stream& stream, const ChunkHeader& chunk, const std::vector<float>& samples,
               uint64_t at) {
    const bool zeros = std::all_of(samples.begin(), samples.end(), [](float v) { return v == 0.0f; });
    std::lock_guard<std::mutex> lock(shared.mutex);
    if (!zeros) {
        shared.zeros = false;
        return;
    }
    if (!shared.zeros) {
        shared.zeros = true;
        shared.zerosSinceNs = chunk.hostNs;
        shared.zerosFrame = at;
        shared.zerosNs = 0;
    }
    shared.zerosNs += chunk.frames * 1000000000ull / std::max(effectiveRate(stream), 1u);
}

// Takes one of the system's chunks into the stream: the events it marks,
// then its audio.
void take(Shared& shared, Stream& stream, const ChunkHeader& chunk, const std::vector<float>& samples) {
    if (shared.durationReached) return;  // the stream is whole
    const bool rebuilt = stream.any && chunk.generation != stream.generation;
    const bool formatChanged = stream.any && (chunk.rate != stream.rate || deviceRateOf(chunk) != stream.deviceRate ||
                                              chunk.channels != stream.channels || deviceChannelsOf(chunk) != stream.deviceChannels);
    if (stream.any) {
        const uint64_t lost = lostBefore(stream, chunk, rebuilt);
        if (lost > 0) fillGap(shared, stream, lost);
    }
    countDropped(shared, stream, chunk);
    stream.channels = chunk.channels;
    stream.deviceChannels = deviceChannelsOf(chunk);
    if (!stream.any || formatChanged) {
        stream.rate = chunk.rate;
        stream.deviceRate = deviceRateOf(chunk);
        stream.measuredRate = 0;
        setSourceRate(*stream.converter, chunk.rate);
    }
    if (rebuilt) sayRebuilt(shared, stream, chunk.generation);
    if (formatChanged) sayFormat(shared, stream, stream.deviceRate);
    if (!stream.any) sayStarted(shared, chunk);
    measureRate(shared, stream, chunk, !stream.any || rebuilt || formatChanged);
    stream.any = true;
    stream.generation = chunk.generation;
    stream.nextHostNs = chunk.hostNs + chunk.frames * 1000000000ull / std::max(effectiveRate(stream), 1u);
    stream.nextSampleTime = chunk.sampleTime + chunk.frames;

    const uint64_t at = stream.frame;
    stream.anchorNs = chunk.hostNs;
    stream.anchorFrame = static_cast<double>(at) + heldBack(*stream.converter);
    if (shared.durationReached) return;
    makeFrames(shared, stream, convertFloats(*stream.converter, samples.data(), chunk.frames, chunk.channels));
    noteZeros(shared, stream, chunk, samples, at);
}

// Takes one of the mic's chunks: its mean placed on the system's timeline by
// its time stamp; 3 s of exact zeros are said once.
void takeMicChunk(Shared& shared, Stream& stream, const ChunkHeader& chunk, const std::vector<float>& samples) {
    if (!stream.any || chunk.channels == 0) return;  // before the stream's first frame: nothing to place it on
    if (!stream.aligner) stream.aligner = makeAligner(shared.options.rate);
    const double at = stream.anchorFrame +
                      (static_cast<double>(chunk.hostNs) - static_cast<double>(stream.anchorNs)) * shared.options.rate / 1e9;
    if (stream.micAny && chunk.generation != stream.micGeneration) {
        restartMic(*stream.aligner);
        Rebuild reason = Rebuild::none;
        {
            std::lock_guard<std::mutex> lock(shared.mutex);
            auto found = shared.micRebuilds.find(chunk.generation);
            if (found != shared.micRebuilds.end()) reason = found->second;
        }
        queueEvent(shared, eventOf(shared, {{"event", jsonText("rebuilt")}, {"reason", jsonText(rebuildName(reason))},
                                            {"frame", jsonCount(static_cast<uint64_t>(std::max(0.0, at)))}},
                                   "mic"));
    }
    if (stream.micAny && chunk.rate != stream.micRate) {
        queueEvent(shared, eventOf(shared, {{"event", jsonText("format")}, {"sourceRate", jsonNumber(chunk.rate)},
                                            {"sourceChannels", jsonNumber(chunk.channels)},
                                            {"frame", jsonCount(static_cast<uint64_t>(std::max(0.0, at)))}},
                                   "mic"));
    }
    countMicDropped(shared, stream, chunk.droppedBefore, chunk.rate, static_cast<uint64_t>(std::max(0.0, at)));
    stream.micAny = true;
    stream.micCameAt = std::chrono::steady_clock::now();
    stream.micGeneration = chunk.generation;
    stream.micRate = chunk.rate;
    stream.mono.resize(chunk.frames);
    bool zeros = true;
    for (size_t f = 0; f < chunk.frames; ++f) {
        float sum = 0;
        for (uint32_t c = 0; c < chunk.channels; ++c) sum += samples[f * chunk.channels + c];
        stream.mono[f] = sum / static_cast<float>(chunk.channels);
        zeros = zeros && sum == 0.0f;
    }
    alignMic(*stream.aligner, stream.mono.data(), chunk.frames, chunk.rate, at);
    if (!zeros) {
        stream.micZeros = false;
        stream.micSilentSaid = false;
        return;
    }
    if (!stream.micZeros) {
        stream.micZeros = true;
        stream.micZerosNs = 0;
        stream.micZerosFrame = static_cast<uint64_t>(std::max(0.0, at));
    }
    stream.micZerosNs += chunk.frames * 1000000000ull / std::max(chunk.rate, 1u);
    if (stream.micZerosNs >= 3000000000ull && !stream.micSilentSaid) {
        stream.micSilentSaid = true;
        queueEvent(shared, jsonObject({{"event", jsonText("silent")}, {"frame", jsonCount(stream.micZerosFrame)},
                                       {"seconds", jsonNumber(3)}, {"source", jsonText("mic")}}));
    }
}

enum class Written { all, notYet, gone };

// Appends what fits of `out` to the WAV file, in whole frames, bringing its
// header up to date each second of audio; a file that is full ends the run.
Written writeToFile(Shared& shared, std::vector<unsigned char>& out, size_t& from) {
    WavFile& wav = *shared.wav;
    const size_t frameBytes = ::frameBytes(shared.options);
    size_t size = out.size() - from;
    if (size > wavRoom(wav)) {
        size = static_cast<size_t>(wavRoom(wav) / frameBytes * frameBytes);
        shared.wavFull = true;
    }
    const uint64_t second = static_cast<uint64_t>(shared.options.rate) * frameBytes;
    const uint64_t before = wav.dataBytes;
    if (!appendWav(wav, out.data() + from, size) ||
        (wav.dataBytes / second != before / second && !updateWavHeader(wav))) {
        shared.writeError = errno != 0 ? errno : EIO;
        return Written::gone;
    }
    from += size;
    shared.bytesOut.fetch_add(size, std::memory_order_relaxed);
    if (shared.wavFull) {
        wakeMain(shared);
        return Written::gone;
    }
    return Written::all;
}

// A write to standard output failed with `error`: a reader that went away
// (a pipe's or a stream socket's EPIPE, a socket reset, a datagram socket's
// peer gone) ends the run as a stop, anything else as an error.
Written stdoutFailed(Shared& shared, int error) {
    if (error == EPIPE || error == ECONNRESET || error == ECONNREFUSED) shared.stdoutClosed = true;
    else shared.writeError = error != 0 ? error : EIO;
    return Written::gone;
}

// Writes what it can of `out` without blocking, waiting at most `ms` for
// room; what was written is taken off its front. Where poll reports an
// error, the write says which.
Written writeSome(Shared& shared, std::vector<unsigned char>& out, size_t& from, int ms) {
    while (from < out.size()) {
        const int ready = waitStdoutRoom(ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return stdoutFailed(shared, errno);
        if (ready == 0) return Written::notYet;
        const size_t piece = std::min(out.size() - from, kLargestStdoutWrite);
        const long n = writeStdout(out.data() + from, piece);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return stdoutFailed(shared, errno);
        if (n == 0) return stdoutFailed(shared, EIO);
        from += static_cast<size_t>(n);
        shared.bytesOut.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
        ms = 0;  // after the first piece, only what fits now
    }
    return Written::all;
}

}  // namespace

// What the writer holds between its passes.
struct WriterState {
    Stream stream;
    ChunkHeader chunk;
    std::vector<float> samples;
    std::vector<unsigned char> out;
    size_t from = 0;  // what of `out` is written
    bool gone = false;
};

namespace {

enum class Pass { waiting, more, blocked, ended, gone };

// One pass: a few chunks from the rings into `out`, then what can be
// written of it, waiting at most `ms` for room on standard output.
// waiting: all is written and the rings were empty; more: all is written;
// blocked: the reader has no room; ended: the last pass of a stop, which
// only a pass that `mayEnd` makes.
Pass writerPass(Shared& shared, WriterState& state, int ms, bool mayEnd) {
    if (state.gone) return Pass::gone;
    Stream& stream = state.stream;
    if (state.from == state.out.size()) {
        state.out.clear();
        state.from = 0;
        // A few buffers at a time, so that a reader that does not read
        // leaves them in the ring, where it counts what falls out. The
        // mic's come after the system's they go with.
        // Read before the rings: a stop asked after them may have come
        // with the last chunks.
        const bool stopping = mayEnd && shared.writerStop;
        bool took = false;
        for (int taken = 0; taken < 16 && ringPop(shared.system.ring, state.chunk, state.samples); ++taken) {
            take(shared, stream, state.chunk, state.samples);
            took = true;
        }
        for (int taken = 0; taken < 32 && ringPop(shared.mic.ring, state.chunk, state.samples); ++taken) {
            takeMicChunk(shared, stream, state.chunk, state.samples);
            took = true;
        }
        const bool last = stopping && !took;
        writeFrames(shared, stream, state.out, last);
        const auto now = std::chrono::steady_clock::now();
        if ((stream.dropped > 0 || stream.micDropped > 0) && now - stream.droppedSaid >= kSummaryEvery) {
            stream.droppedSaid = now;
            sayDropped(shared, stream);
        }
        if (state.out.empty()) return last ? Pass::ended : took ? Pass::more : Pass::waiting;
    }
    const Written written = shared.wav != nullptr ? writeToFile(shared, state.out, state.from)
                                                  : writeSome(shared, state.out, state.from, ms);
    if (written == Written::gone) {
        state.gone = true;
        return Pass::gone;
    }
    return written == Written::all ? Pass::more : Pass::blocked;
}

// The writer's passes on the thread that delivers, where the backend's
// thread is not a real-time one (libpulse's): woken for each pass, the
// writer thread cost more than the pass. A reader without room, a stop, or
// a pass under way on the writer thread leave it to that thread.
bool writeOnDelivery(Shared& shared) {
    if (shared.writerStop || shared.writerGiveUp) return false;
    std::unique_lock<std::mutex> lock(shared.writerMutex, std::try_to_lock);
    if (!lock.owns_lock() || shared.writer == nullptr) return false;
    for (int passes = 0; passes < 8; ++passes) {
        const Pass pass = writerPass(shared, *shared.writer, 0, false);
        if (pass == Pass::waiting) return true;
        if (pass != Pass::more) return false;
    }
    return false;
}

}  // namespace

void writerLoop(Shared* shared) {
    nameThisThread("loopwire-writer");
    WriterState state;
    Stream& stream = state.stream;
    stream.converter = makeConverter(shared->options);
    {
        std::lock_guard<std::mutex> lock(shared->writerMutex);
        shared->writer = &state;
    }
    // With passes on the delivering thread, this one wakes for what they
    // leave to it, and each second. With the mic it still looks four times
    // a second for system frames that waited long enough for a mic that
    // went quiet (kMicWaitWall).
    const int idleMs = shared->writesOnDelivery && !shared->options.mic ? 1000 : 250;
    for (;;) {
        if (shared->writerGiveUp) break;
        Pass pass;
        {
            std::lock_guard<std::mutex> lock(shared->writerMutex);
            pass = writerPass(*shared, state, 50, true);
        }
        if (pass == Pass::ended) break;
        if (pass == Pass::gone) {
            wakeMain(*shared);
            break;
        }
        if (pass == Pass::waiting) waitWakeup(shared->writerWake, shared->writerStop ? 10 : idleMs);
    }
    std::lock_guard<std::mutex> lock(shared->writerMutex);
    shared->writer = nullptr;
    // Frames that never reached the ring count as dropped too.
    const uint64_t pending = shared->system.pendingDropped.exchange(0);
    if (pending > 0) {
        if (stream.dropped == 0) stream.droppedFrame = stream.frame;
        stream.dropped += pending * shared->options.rate / std::max(effectiveRate(stream), 1u);
    }
    countMicDropped(*shared, stream, shared->mic.pendingDropped.exchange(0), stream.micRate, stream.written);
    sayDropped(*shared, stream);
    shared->writerDone = true;
}

std::string writeFailure(const Shared& shared) {
    const std::string what = shared.wav != nullptr ? wavBeingWritten(*shared.wav) : "standard output";
    return "cannot write " + what + ": " + std::strerror(shared.writeError);
}
