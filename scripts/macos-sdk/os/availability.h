// os/availability.h: API_AVAILABLE, for macOS alone here. clang checks the
// availability it gives: an unguarded use of a macOS 14.2 call is a warning,
// an error under -Werror, as on a Mac building for macOS 11.
#pragma once

#if defined(__clang__)
#define API_AVAILABLE(platform) __attribute__((availability(platform)))
#define macos(version) macos, introduced = version
#else
#define API_AVAILABLE(platform)
#endif
