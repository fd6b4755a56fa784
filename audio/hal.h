// The platform seam: Apple's audio and CoreFoundation headers when the build
// picks CoreAudio (LOOPWIRE_AUDIO_COREAUDIO=1), the simulated audio system's
// declarations of the same calls otherwise.
#pragma once

#if !defined(LOOPWIRE_AUDIO_COREAUDIO)
#error "the build sets LOOPWIRE_AUDIO_COREAUDIO to 1 (CoreAudio) or 0 (simulated audio system)"
#elif LOOPWIRE_AUDIO_COREAUDIO
#include <CoreAudio/CoreAudio.h>
#include <CoreFoundation/CoreFoundation.h>
#else
#include "simaudio/CoreAudio.h"
#include "simaudio/CoreFoundation.h"
#endif

// The main element of every property the tool reads. Spelled out here because
// the SDK's own name for it changed (Master became Main in macOS 12).
inline constexpr AudioObjectPropertyElement kElementMain = 0;

// A property of the global scope, main element.
constexpr AudioObjectPropertyAddress globalAddress(AudioObjectPropertySelector selector) {
    return {selector, kAudioObjectPropertyScopeGlobal, kElementMain};
}
