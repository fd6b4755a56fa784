// The platform seam: Apple's audio and CoreFoundation headers on macOS, the
// simulated audio system's declarations of the same calls elsewhere.
#pragma once

#ifdef __APPLE__
#include <CoreAudio/CoreAudio.h>
#include <CoreFoundation/CoreFoundation.h>
#else
#include "simaudio/CoreAudio.h"
#include "simaudio/CoreFoundation.h"
#endif

// The main element of every property the tool reads. Spelled out here because
// the SDK's own name for it changed (Master became Main in macOS 12).
inline constexpr AudioObjectPropertyElement kElementMain = 0;
