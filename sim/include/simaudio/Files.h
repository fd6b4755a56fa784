// The simulated file-existence query, standing in for
// -[NSFileManager fileExistsAtPath:] on non-Apple builds.
#pragma once

#include "simaudio/CoreFoundation.h"

#ifdef __cplusplus
extern "C" {
#endif

// True for an absolute path that the world lists under "files", or, when the
// world lists none, for a file or directory that exists on this machine.
Boolean SimFileExistsAtPath(const char* path);

#ifdef __cplusplus
}
#endif
