// os/availability.h: API_AVAILABLE, here for macOS only. clang checks the
// availability it gives (an unguarded use of a macOS 14.2 call is a
// warning, an error under -Werror); g++ knows no availability.
#pragma once

#if defined(__clang__)
#define API_AVAILABLE(platform) __attribute__((availability(platform)))
#define macos(version) macos, introduced = version
#else
#define API_AVAILABLE(platform)
#endif
