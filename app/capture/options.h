// capture's command line: the options it asks for, read from one table
// (options.cpp), or what is wrong with them; and the output frame they make.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

extern const std::string_view kCaptureUsage;

// The options, or what is wrong with them: the argument and why.
struct Parsed {
    Options options;
    std::string detail;  // empty: the options are good
};
// args[0] is the program, args[1] the word capture.
Parsed parseOptions(const std::vector<std::string>& args);
