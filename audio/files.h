// Whether a file or a directory exists at an absolute path.
#pragma once

#include <string>

bool fileExistsAtPath(const std::string& path);
