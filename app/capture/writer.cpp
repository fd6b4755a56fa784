// The ring's two ends: deliverFrames on a source's real-time thread, and the
// writer, which converts, writes standard output without ever blocking in
// write, and places in the stream the events that have a position there.
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "app/capture/capture.h"
#include "app/reply.h"

namespace {

// Once poll says a pipe is writable, a write of at most PIPE_BUF bytes does
// not block (macOS: 512 bytes; Linux: 4096); a larger one can sleep until a
// reader that stopped reading reads again.
constexpr size_t kLargestWrite = PIPE_BUF;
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

// The writer is woken once a buffer, or, where buffers are short, once
// kWakeEveryNs of audio has come: each wake is two switches of thread, and at
// 512 frames a buffer they were most of the tool's own CPU.
constexpr uint64_t kWakeEveryNs = 20000000;

void wakeWriter(Shared& shared, size_t frames, uint32_t rate) {
    const uint64_t ns = rate > 0 ? frames * 1000000000ull / rate : kWakeEveryNs;
    const uint64_t gathered = shared.unsignalledNs.load(std::memory_order_relaxed) + ns;
    if (gathered < kWakeEveryNs) {
        shared.unsignalledNs.store(gathered, std::memory_order_relaxed);
        return;
    }
    shared.unsignalledNs.store(0, std::memory_order_relaxed);
    signalWakeup(shared.writerWake);
}

}  // namespace

void deliverFrames(Shared& shared, uint32_t generation, const float* const* planes, const uint32_t* channels,
                   uint32_t planeCount, size_t frames, uint64_t hostNs) {
    uint32_t total = 0;
    for (uint32_t p = 0; p < planeCount; ++p) total += planes[p] != nullptr ? channels[p] : 0;
    const uint32_t rate = shared.sourceRate.load(std::memory_order_relaxed);
    shared.calls.fetch_add(1, std::memory_order_relaxed);
    shared.lastHeardNs.store(hostNs, std::memory_order_relaxed);
    if (rate > 0) shared.lastBufferNs.store(frames * 1000000000ull / rate, std::memory_order_relaxed);
    if (total == 0 || frames == 0) return;
    Ring& ring = shared.ring;
    const size_t size = sizeof(ChunkHeader) + frames * total * sizeof(float);
    if (size > ringFree(ring)) {
        shared.pendingDropped.fetch_add(frames, std::memory_order_relaxed);
        return;
    }
    ChunkHeader header;
    header.frames = static_cast<uint32_t>(frames);
    header.channels = total;
    header.generation = generation;
    header.rate = rate;
    header.hostNs = hostNs;
    header.droppedBefore = shared.pendingDropped.exchange(0, std::memory_order_relaxed);
    const size_t head = ring.head.load(std::memory_order_relaxed);
    ringCopyIn(ring, head, &header, sizeof header);
    // Interleaved as it is copied: a copy, not a conversion.
    size_t at = head + sizeof header;
    if (planeCount == 1) {
        ringCopyIn(ring, at, planes[0], frames * total * sizeof(float));
        ring.head.store(head + size, std::memory_order_release);
        wakeWriter(shared, frames, rate);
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
    wakeWriter(shared, frames, rate);
}

void wakeMain(Shared& shared) {
    const char byte = 1;
    (void)!::write(shared.wake[1], &byte, 1);
}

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
    uint32_t measuredRate = 0;    // the rate the time stamps show, where they disagree with the label
    uint64_t nextHostNs = 0;      // when the frame after the last chunk is due
    uint64_t stretchHostNs = 0, stretchFrames = 0;  // a stretch without a change, for measuring the rate
    Levels levels;
    uint64_t dropped = 0, droppedFrame = 0;
    std::chrono::steady_clock::time_point droppedSaid;
};

uint32_t effectiveRate(const Stream& stream) { return stream.measuredRate != 0 ? stream.measuredRate : stream.rate; }

void sayFormat(Shared& shared, Stream& stream, uint32_t rate) {
    queueEvent(shared, jsonObject({{"event", jsonText("format")}, {"sourceRate", jsonNumber(rate)},
                                   {"sourceChannels", jsonNumber(stream.channels)}, {"frame", jsonCount(stream.frame)}}));
}

void sayDropped(Shared& shared, Stream& stream) {
    if (stream.dropped == 0) return;
    queueEvent(shared, jsonObject({{"event", jsonText("dropped")}, {"frames", jsonCount(stream.dropped)},
                                   {"frame", jsonCount(stream.droppedFrame)}}));
    stream.dropped = 0;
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
void measureLevels(Shared& shared, Stream& stream, uint64_t at, size_t frames) {
    const uint32_t channels = shared.options.channels;
    const float* samples = lastConverted(*stream.converter);
    Levels& levels = stream.levels;
    levels.peak.resize(channels, 0.0f);
    levels.squares.resize(channels, 0.0);
    for (size_t f = 0; f < frames && samples != nullptr; ++f) {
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

// With --duration, the frames of `made` just appended to `out` that the
// stream still takes; the rest are taken off again.
size_t withinDuration(Shared& shared, uint64_t at, size_t made, std::vector<unsigned char>& out) {
    if (shared.options.durationMillis == 0) return made;
    const uint64_t limit = (shared.options.durationMillis * shared.options.rate + 500) / 1000;
    const uint64_t room = limit > at ? limit - at : 0;
    if (made < room) return made;
    const size_t frameBytes = ::frameBytes(shared.options);
    out.resize(out.size() - static_cast<size_t>(made - room) * frameBytes);
    shared.durationReached = true;
    wakeMain(shared);
    return static_cast<size_t>(room);
}

// Silence for audio time that was lost, at the place it was lost.
void fillGap(Shared& shared, Stream& stream, uint64_t lostNs, std::vector<unsigned char>& out) {
    const uint32_t rate = effectiveRate(stream);
    const auto frames = static_cast<size_t>(std::llround(static_cast<double>(lostNs) * rate / 1e9));
    if (frames == 0) return;
    const uint64_t at = stream.frame;
    uint64_t made = 0;
    for (size_t done = 0; done < frames;) {
        const size_t piece = std::min<size_t>(frames - done, 4096);
        const size_t part = withinDuration(shared, at + made, convert(*stream.converter, nullptr, piece, stream.channels, out), out);
        if (shared.options.levels) measureLevels(shared, stream, at + made, part);
        made += part;
        done += piece;
        if (shared.durationReached) break;
    }
    stream.frame += made;
    queueEvent(shared, jsonObject({{"event", jsonText("gap")}, {"frames", jsonCount(made)}, {"frame", jsonCount(at)}}));
}

// Takes one chunk into the stream: the events it marks, then its audio.
void take(Shared& shared, Stream& stream, const ChunkHeader& chunk, const std::vector<float>& samples,
          std::vector<unsigned char>& out) {
    if (shared.durationReached) return;  // the stream is whole
    const bool rebuilt = stream.any && chunk.generation != stream.generation;
    const bool formatChanged = stream.any && (chunk.rate != stream.rate || chunk.channels != stream.channels);
    if (stream.any) {
        // A gap is what the time stamps on its two sides say was lost, drift
        // left out; within one build, only more than half a buffer counts.
        const uint32_t rate = effectiveRate(stream);
        const uint64_t expected = stream.nextHostNs + chunk.droppedBefore * 1000000000ull / std::max(rate, 1u);
        const uint64_t lost = chunk.hostNs > expected ? chunk.hostNs - expected : 0;
        const uint64_t slack = rebuilt ? 0 : chunk.frames * 500000000ull / std::max(rate, 1u);
        if (lost > slack) fillGap(shared, stream, lost, out);
    }
    if (chunk.droppedBefore > 0) {
        if (stream.dropped == 0) stream.droppedFrame = stream.frame;
        stream.dropped += chunk.droppedBefore * shared.options.rate / std::max(effectiveRate(stream), 1u);
    }
    stream.channels = chunk.channels;
    if (!stream.any || formatChanged) {
        stream.rate = chunk.rate;
        stream.measuredRate = 0;
        setSourceRate(*stream.converter, chunk.rate);
    }
    if (rebuilt) {
        Rebuild reason = Rebuild::none;
        {
            std::lock_guard<std::mutex> lock(shared.mutex);
            auto found = shared.rebuilds.find(chunk.generation);
            if (found != shared.rebuilds.end()) reason = found->second;
        }
        queueEvent(shared, jsonObject({{"event", jsonText("rebuilt")}, {"reason", jsonText(rebuildName(reason))},
                                       {"frame", jsonCount(stream.frame)}}));
    }
    if (formatChanged) sayFormat(shared, stream, chunk.rate);
    if (!stream.any) {
        shared.started = true;
        queueEvent(shared, jsonObject({{"event", jsonText("started")}, {"sampleRate", jsonNumber(shared.options.rate)},
                                       {"channels", jsonNumber(shared.options.channels)},
                                       {"format", jsonText(formatName(shared.options.format))},
                                       {"sourceRate", jsonNumber(chunk.rate)}, {"sourceChannels", jsonNumber(chunk.channels)},
                                       {"hostTimeNs", jsonCount(chunk.hostNs)}}));
    }
    if (!stream.any || rebuilt || formatChanged || chunk.droppedBefore > 0 || chunk.hostNs > stream.nextHostNs + 1000000) {
        stream.stretchHostNs = chunk.hostNs;
        stream.stretchFrames = 0;
    }
    // The rate the time stamps show over a stretch without a change: one
    // more than 1% off the label is a change of rate.
    if (chunk.hostNs - stream.stretchHostNs >= kMeasureNs && stream.stretchFrames > 0) {
        const double measured = static_cast<double>(stream.stretchFrames) * 1e9 / static_cast<double>(chunk.hostNs - stream.stretchHostNs);
        const auto whole = static_cast<uint32_t>(std::lround(measured));
        if (std::fabs(measured / effectiveRate(stream) - 1) > 0.01) {
            stream.measuredRate = whole == stream.rate ? 0 : whole;
            setSourceRate(*stream.converter, whole);
            sayFormat(shared, stream, whole);
        }
        stream.stretchHostNs = chunk.hostNs;
        stream.stretchFrames = 0;
    }
    stream.stretchFrames += chunk.frames;
    stream.any = true;
    stream.generation = chunk.generation;
    stream.nextHostNs = chunk.hostNs + chunk.frames * 1000000000ull / std::max(effectiveRate(stream), 1u);

    const uint64_t at = stream.frame;
    if (shared.durationReached) return;
    const size_t made = withinDuration(shared, at, convert(*stream.converter, samples.data(), chunk.frames, chunk.channels, out), out);
    if (shared.options.levels) measureLevels(shared, stream, at, made);
    stream.frame += made;
    const bool zeros = std::all_of(samples.begin(), samples.end(), [](float v) { return v == 0.0f; });
    std::lock_guard<std::mutex> lock(shared.mutex);
    if (!zeros) {
        shared.zeros = false;
    } else {
        if (!shared.zeros) {
            shared.zeros = true;
            shared.zerosSinceNs = chunk.hostNs;
            shared.zerosFrame = at;
            shared.zerosNs = 0;
        }
        shared.zerosNs += chunk.frames * 1000000000ull / std::max(effectiveRate(stream), 1u);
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
    if (!appendWav(wav, out.data() + from, size)) return Written::gone;
    from += size;
    shared.bytesOut.fetch_add(size, std::memory_order_relaxed);
    if (wav.dataBytes / second != before / second) updateWavHeader(wav);
    if (shared.wavFull) {
        wakeMain(shared);
        return Written::gone;
    }
    return Written::all;
}

// Writes what it can of `out` without blocking, waiting at most `ms` for
// room; what was written is taken off its front.
Written writeSome(Shared& shared, std::vector<unsigned char>& out, size_t& from, int ms) {
    while (from < out.size()) {
        pollfd fd = {STDOUT_FILENO, POLLOUT, 0};
        const int ready = ::poll(&fd, 1, ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return Written::gone;
        if (ready == 0) return Written::notYet;
        if (fd.revents & (POLLERR | POLLNVAL)) return Written::gone;
        const size_t piece = std::min(out.size() - from, kLargestWrite);
        const ssize_t n = ::write(STDOUT_FILENO, out.data() + from, piece);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return Written::gone;
        from += static_cast<size_t>(n);
        shared.bytesOut.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
        ms = 0;  // after the first piece, only what fits now
    }
    return Written::all;
}

}  // namespace

void writerLoop(Shared* shared) {
    Stream stream;
    stream.converter = makeConverter(shared->options);
    ChunkHeader chunk;
    std::vector<float> samples;
    std::vector<unsigned char> out;
    size_t from = 0;  // what of `out` is written
    for (;;) {
        if (shared->writerGiveUp) break;
        if (from == out.size()) {
            out.clear();
            from = 0;
            // A few buffers at a time, so that a reader that does not read
            // leaves them in the ring, where it counts what falls out.
            for (int taken = 0; taken < 8 && ringPop(shared->ring, chunk, samples); ++taken) {
                take(*shared, stream, chunk, samples, out);
            }
            const auto now = std::chrono::steady_clock::now();
            if (stream.dropped > 0 && now - stream.droppedSaid >= kSummaryEvery) {
                stream.droppedSaid = now;
                sayDropped(*shared, stream);
            }
            if (out.empty()) {
                if (shared->writerStop) break;
                waitWakeup(shared->writerWake, 100);
                continue;
            }
        }
        const Written written = shared->wav != nullptr ? writeToFile(*shared, out, from) : writeSome(*shared, out, from, 50);
        if (written == Written::gone) {
            if (!shared->writerGiveUp && !shared->wavFull) shared->stdoutClosed = true;
            wakeMain(*shared);
            break;
        }
    }
    // Frames that never reached the ring count as dropped too.
    const uint64_t pending = shared->pendingDropped.exchange(0);
    if (pending > 0) {
        if (stream.dropped == 0) stream.droppedFrame = stream.frame;
        stream.dropped += pending * shared->options.rate / std::max(effectiveRate(stream), 1u);
    }
    sayDropped(*shared, stream);
    shared->writerDone = true;
}
