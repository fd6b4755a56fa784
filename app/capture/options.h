// capture's command line: what it asks for, or what is wrong with it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/capture/capture.h"

extern const std::string_view kCaptureUsage;

// The options, or what is wrong with them: the argument and why.
struct Parsed {
    Options options;
    std::string detail;  // empty: the options are good
};
// args[0] is the program, args[1] the word capture.
Parsed parseOptions(const std::vector<std::string>& args);
