// The pipeline's end for capture --output (wav.cpp): the WAV file the
// writer writes in place of standard output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/capture/options.h"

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
