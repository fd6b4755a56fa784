// capture --output: the stream as a WAV file. Its header's sizes never run
// ahead of the data written, so a run killed at any moment leaves a file
// that plays up to its last update; a file that was there is replaced only
// at the end, by a rename of the new one over it.
#include <errno.h>

#include <cstdio>
#include <cstring>

#include "app/capture/capture.h"
#include "app/capture/wav.h"
#include "app/capture/platform.h"

namespace {

void put16(unsigned char*& at, uint16_t value) {
    *at++ = static_cast<unsigned char>(value);
    *at++ = static_cast<unsigned char>(value >> 8);
}

void put32(unsigned char*& at, uint32_t value) {
    for (int b = 0; b < 4; ++b) *at++ = static_cast<unsigned char>(value >> (8 * b));
}

void putTag(unsigned char*& at, const char* tag) {
    std::memcpy(at, tag, 4);
    at += 4;
}

// s16le: PCM (format 1) with a 16-byte fmt chunk, 44 bytes in all; f32le:
// IEEE float (format 3) with an 18-byte fmt chunk (cbSize 0) and a fact
// chunk, 58 bytes.
std::vector<unsigned char> header(const Options& options, uint64_t dataBytes) {
    const bool floats = options.format == Format::f32le;
    const uint32_t sampleBytes = floats ? 4 : 2;
    // The stream's own frame, the mic's channel counted: the header and the
    // data it describes never disagree.
    const auto frameBytes = static_cast<uint32_t>(::frameBytes(options));
    std::vector<unsigned char> bytes(floats ? 58 : 44);
    unsigned char* at = bytes.data();
    putTag(at, "RIFF");
    put32(at, static_cast<uint32_t>(bytes.size() - 8 + dataBytes));
    putTag(at, "WAVE");
    putTag(at, "fmt ");
    put32(at, floats ? 18 : 16);
    put16(at, floats ? 3 : 1);
    put16(at, static_cast<uint16_t>(outputChannels(options)));
    put32(at, options.rate);
    put32(at, options.rate * frameBytes);
    put16(at, static_cast<uint16_t>(frameBytes));
    put16(at, static_cast<uint16_t>(8 * sampleBytes));
    if (floats) {
        put16(at, 0);
        putTag(at, "fact");
        put32(at, 4);
        put32(at, static_cast<uint32_t>(dataBytes / frameBytes));
    }
    putTag(at, "data");
    put32(at, static_cast<uint32_t>(dataBytes));
    return bytes;
}

// What a path that is there and is not a regular file is.
const char* kindOf(PathKind kind) {
    switch (kind) {
        case PathKind::link:
            return "a symbolic link";
        case PathKind::directory:
            return "a directory";
        case PathKind::device:
            return "a device";
        case PathKind::fifo:
            return "a FIFO";
        case PathKind::socket:
            return "a socket";
        default:
            return "not a regular file";
    }
}

// Why the recording cannot go to `path`, or nothing: there is nothing there,
// or a regular file (`exists` says which). A link is refused even to a
// regular file, since the rename would replace the link itself; a device,
// FIFO, socket or directory is never replaced either.
std::optional<std::string> refusal(const std::string& path, bool& exists) {
    const PathKind kind = kindOfPath(path);
    exists = kind != PathKind::none;
    if (!exists) {
        if (errno == ENOENT) return std::nullopt;
        return "cannot write " + path + ": " + std::strerror(errno);
    }
    if (kind == PathKind::regular) return std::nullopt;
    return "cannot write " + path + ": " + kindOf(kind) + ", not a regular file";
}

// The new file of a recording that replaces one that is there.
std::string besideName(const std::string& path) {
    const size_t slash = path.find_last_of(kPathSeparators);
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return folder + "." + name + ".loopwire-" + std::to_string(processId()) + ".tmp";
}

}  // namespace

std::optional<std::string> openWav(WavFile& wav, const Options& options) {
    wav.path = options.output;
    wav.options = options;
    bool exists = false;
    if (std::optional<std::string> why = refusal(wav.path, exists)) return why;
    if (!exists) {
        wav.fd = createNewFile(wav.path);
        if (wav.fd < 0 && errno != EEXIST) return "cannot write " + wav.path + ": " + std::strerror(errno);
        // Made meanwhile by another: looked at again.
        if (wav.fd < 0) {
            if (std::optional<std::string> why = refusal(wav.path, exists)) return why;
        }
    }
    if (wav.fd < 0) {
        // Replaced only at the end: until then the old file stays whole.
        wav.temporary = besideName(wav.path);
        wav.fd = createNewFile(wav.temporary);
        if (wav.fd < 0) return "cannot write " + wav.temporary + " beside " + wav.path + ": " + std::strerror(errno);
    }
    const std::vector<unsigned char> empty = header(options, 0);
    if (!writeFileAt(wav.fd, empty.data(), empty.size(), 0)) {
        const std::string why = "cannot write " + wavBeingWritten(wav) + ": " + std::strerror(errno);
        closeWav(wav, false);
        return why;
    }
    wav.headerBytes = empty.size();
    return std::nullopt;
}

const std::string& wavBeingWritten(const WavFile& wav) { return wav.temporary.empty() ? wav.path : wav.temporary; }

uint64_t wavRoom(const WavFile& wav) {
    const uint64_t most = 0xFFFFFFFFull - (wav.headerBytes - 8);
    return wav.dataBytes >= most ? 0 : most - wav.dataBytes;
}

bool appendWav(WavFile& wav, const unsigned char* bytes, size_t size) {
    if (!writeFileAt(wav.fd, bytes, size, wav.headerBytes + wav.dataBytes)) return false;
    wav.dataBytes += size;
    return true;
}

bool updateWavHeader(WavFile& wav) {
    const std::vector<unsigned char> now = header(wav.options, wav.dataBytes);
    return writeFileAt(wav.fd, now.data(), now.size(), 0);
}

std::optional<std::string> closeWav(WavFile& wav, bool keep) {
    if (wav.fd < 0) return std::nullopt;
    const std::string made = wavBeingWritten(wav);
    if (!keep) {
        closeFile(wav.fd);
        wav.fd = -1;
        removeFile(made);
        return std::nullopt;
    }
    const bool updated = updateWavHeader(wav);
    const int updateError = errno;
    const bool closed = closeFile(wav.fd);
    const int closeError = errno;
    wav.fd = -1;
    if (!updated || !closed) return "cannot write " + made + ": " + std::strerror(updated ? closeError : updateError);
    if (wav.temporary.empty()) return std::nullopt;
    // What the path is now, looked at again: what is there may have changed
    // during the run. The recording is never removed: it stays beside.
    const std::string kept = "; the recording is kept in " + wav.temporary;
    bool exists = false;
    if (std::optional<std::string> why = refusal(wav.path, exists)) return *why + kept;
    if (!replaceFile(wav.temporary, wav.path)) {
        return "cannot put the recording in place of " + wav.path + ": " + std::strerror(errno) + kept;
    }
    return std::nullopt;
}
