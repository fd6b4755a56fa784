// capture's core, shared by its files: the options, the ring between a
// source's real-time thread and the writer, the converter, the events, and
// the seam a source is built behind (one source a build, as cubeb has one
// backend a file).
//
// The threads: a source's real-time thread copies each buffer into the ring
// (deliverFrames) and wakes the writer; the writer converts and writes
// standard output and places the events that have a stream position; the
// main thread watches signals, standard input, the source's notifications
// and the clock, and decides on rebuilds.
#pragma once

#include <speex/speex_resampler.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "audio/wakeup.h"

enum class Format { f32le, s16le };

struct Options {
    uint32_t rate = 48000;
    uint32_t channels = 2;
    Format format = Format::f32le;
    bool levels = false;  // a level event each second
    bool mic = false;     // the default input's sound as one more channel, after the system's
    std::string output;          // a WAV file in place of the stream on standard output
    uint64_t durationMillis = 0; // 0: until stopped
    std::vector<pid_t> excludePids, excludeTrees, includePids;
};

// The channels of an output frame: the system's, then the mic's.
inline uint32_t outputChannels(const Options& options) { return options.channels + (options.mic ? 1u : 0u); }
// The bytes of one output frame.
inline size_t frameBytes(const Options& options) { return outputChannels(options) * (options.format == Format::f32le ? 4u : 2u); }

// Why a source is built again, by precedence: where several signs come
// together, the highest names the rebuild.
// formatChanged: the mic's device changed its channels, which a new IO follows.
enum class Rebuild { none, formatChanged, defaultOutput, defaultInput, stalled, deviceGone, serviceRestarted };
const char* rebuildName(Rebuild reason);

// What a chunk in the ring starts with; its samples, interleaved, follow.
struct ChunkHeader {
    uint32_t frames = 0;
    uint32_t channels = 0;
    uint32_t generation = 0;  // the build that delivered it
    uint32_t rate = 0;        // the source's rate when it was delivered
    uint64_t hostNs = 0;      // when its first frame was heard
    uint64_t sampleTime = 0;  // the device's count of its first frame, frames lost in a stall or a hole counted too
    uint64_t droppedBefore = 0;  // source frames that did not fit in the ring just before it
};

// A single-producer, single-consumer ring of chunks: the real-time thread
// pushes, the writer pops, neither waits for the other.
struct Ring {
    std::vector<unsigned char> bytes;
    std::atomic<size_t> head{0};  // written, in bytes
    std::atomic<size_t> tail{0};  // read
};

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
// interleaved at the output's system channels, until the next call.
size_t convertFloats(Converter& converter, const float* samples, size_t frames, uint32_t channels);
const float* lastConverted(const Converter& converter);
// The output frames the resampler holds back until more input comes: the
// next input frame lands this far after the last output frame made.
double heldBack(const Converter& converter);
// Appends `count` samples in the output's format to `out`.
void encodeSamples(const float* samples, size_t count, Format format, std::vector<unsigned char>& out);

// Streams on one clock, each summed in at its own position (in frames of
// that clock), then handed on in order (mixer.cpp). A source with several
// streams mixes them so, on its own thread.
struct Mixer {
    uint32_t channels = 0;
    size_t capacity = 0;     // frames it holds ahead of what was handed on
    uint64_t released = 0;   // the position of the next frame to hand on
    std::vector<float> sums;
    uint64_t late = 0;       // frames that came for a stretch already handed on
};
void resetMixer(Mixer& mixer, uint32_t channels, size_t capacityFrames, uint64_t from);
void mixIn(Mixer& mixer, uint64_t position, const float* samples, size_t frames);
// Hands on the frames before `upTo`, interleaved, into `out`; how many.
size_t mixOut(Mixer& mixer, uint64_t upTo, std::vector<float>& out);

// capture --output: the WAV file being written (wav.cpp).
struct WavFile {
    std::string path, temporary;  // temporary: the new file, renamed over path at the end
    Options options;
    int fd = -1;
    size_t headerBytes = 0;
    uint64_t dataBytes = 0;
};
// Makes the file (or its replacement beside it) with an empty header; the
// error reply's text when it cannot: a path that is there and is not a
// regular file (a symbolic link included) is refused.
std::optional<std::string> openWav(WavFile& wav, const Options& options);
// The file the data goes to: the path, or its replacement beside it.
const std::string& wavBeingWritten(const WavFile& wav);
// How many more data bytes the RIFF sizes can count.
uint64_t wavRoom(const WavFile& wav);
bool appendWav(WavFile& wav, const unsigned char* bytes, size_t size);
// Brings the header's sizes up to the data written.
bool updateWavHeader(WavFile& wav);
// Closes it: kept (its header brought up to date, put in place) or, before
// any audio, removed. The error's text when the file could not be finished
// or put in place (the path is looked at again first), naming where the
// recording is kept.
std::optional<std::string> closeWav(WavFile& wav, bool keep);

// One part of the stream as its source's real-time thread hands it over:
// the system's sound, or the mic's.
struct Part {
    Ring ring;
    std::atomic<uint32_t> sourceRate{0};   // the source's rate, as last read
    std::atomic<uint64_t> calls{0};        // buffers delivered, pushed or not
    std::atomic<uint64_t> lastBufferNs{0}; // the audio time the last buffer held
    std::atomic<uint64_t> lastHeardNs{0};  // when the last buffer's first frame was heard
    std::atomic<uint64_t> pendingDropped{0};  // source frames lost since the last chunk that fit
    std::atomic<uint64_t> unsignalledNs{0};   // audio time pushed since the writer was last woken
};

// What the threads share.
struct Shared {
    Options options;
    const char* backendName = "";          // the backend that records, as `started` names it
    Part system, mic;
    Wakeup writerWake;                     // a chunk came, or the writer is told something
    int wake[2] = {-1, -1};                // a byte wakes the main thread
    std::atomic<uint32_t> micChannels{0};  // the mic's channels, as last read
    std::atomic<uint64_t> micDelayFrames{0};  // the input delays taken off the mic's stamps, at its rate
    std::atomic<int64_t> outputDelayFrames{-1};  // the output's delays, where read (not applied); -1: not read
    std::atomic<bool> micAbsent{false};    // no input to record: the mic part is silence
    std::atomic<bool> writerStop{false};   // drain the ring, then end
    std::atomic<bool> writerGiveUp{false}; // end now, a reader that does not read notwithstanding
    std::atomic<bool> stdoutClosed{false}; // its reader went away
    std::atomic<int> writeError{0};        // a write to standard output or the file failed: the system's reason
    std::atomic<bool> writerDone{false};
    WavFile* wav = nullptr;                // the file the stream goes to, or standard output
    std::atomic<bool> durationReached{false};
    std::atomic<bool> wavFull{false};
    std::atomic<bool> started{false};      // the first chunk has come
    std::atomic<uint64_t> bytesOut{0};     // bytes on standard output

    std::mutex mutex;                      // guards what follows
    std::map<uint32_t, Rebuild> rebuilds;  // why each build after the first was made
    std::map<uint32_t, Rebuild> micRebuilds;  // and each of the mic's
    std::vector<std::string> events;       // lines the writer placed, for the main thread to write
    // The run of exact zeros the source hands over now: where it began and
    // how much audio it holds.
    bool zeros = false;
    uint64_t zerosSinceNs = 0, zerosFrame = 0, zerosNs = 0;
};

// Copies one buffer into the part's ring and wakes the writer: real-time
// safe, no allocation, no lock. `planes` buffers of `channels[i]`
// interleaved channels each, `frames` frames long, the first heard at
// `hostNs` and counted by the device as `sampleTime`.
void deliverFrames(Shared& shared, Part& part, uint32_t generation, const float* const* planes, const uint32_t* channels,
                   uint32_t planeCount, size_t frames, uint64_t hostNs, uint64_t sampleTime);

void wakeMain(Shared& shared);
// Queues an event line for the main thread to write.
void queueEvent(Shared& shared, std::string line);

// The writer thread: whole frames from the ring to standard output, in the
// chosen format, and the events placed in the stream.
void writerLoop(Shared* shared);
// The error that ends a run whose write failed (writeError): what it wrote
// to, and the system's reason.
std::string writeFailure(const Shared& shared);

// The mic's part placed on the system's: its samples resampled to the
// output's rate, each at the output frame of the moment it was heard, the
// drift between the two clocks taken up by a resampler whose ratio follows
// the measured difference (align.cpp). The writer thread's alone.
struct Aligner;
std::shared_ptr<Aligner> makeAligner(uint32_t outputRate);
// Mono samples at `rate` whose first was heard at output frame `at`
// (fractional). A first chunk, or one far from where the last one left
// off, places the part afresh.
void alignMic(Aligner& aligner, const float* mono, size_t frames, uint32_t rate, double at);
// The mic's samples for output frames [from, from + count): silence where
// none came. What lies before `from` is let go.
void takeMic(Aligner& aligner, uint64_t from, size_t count, float* out);
// The output frame up to which the mic's samples have come.
uint64_t micReadyUpTo(const Aligner& aligner);
// A new build of the mic: its next chunk places the part afresh.
void restartMic(Aligner& aligner);
