// The backends this build holds, in the order the core asks them: the one a
// platform has, or, on Linux, each server's own API before libpulse.
#include <iterator>

#include "app/capture/backend.h"

#if LOOPWIRE_WITH_TAP_BACKEND
// Gathers the compiled-in backend tables into one ordered list and picks from it at run time. Each
// switch guards both a declaration here and an entry in the list, so the two must change together.
// A table is checked for null entries before its own check is called.
extern const Backend kTapBackend;
#endif
#if LOOPWIRE_WITH_PIPEWIRE_BACKEND
extern const Backend kPipeWireBackend;
#endif
#if LOOPWIRE_WITH_PULSE_BACKEND
extern const Backend kPulseBackend;
#endif
#if LOOPWIRE_WITH_WASAPI_BACKEND
extern const Backend kWasapiBackend;
#endif

namespace {

const Backend* const kBuiltIn[] = {
#if LOOPWIRE_WITH_TAP_BACKEND
    &kTapBackend,
#endif
#if LOOPWIRE_WITH_PIPEWIRE_BACKEND
    &kPipeWireBackend,
#endif
#if LOOPWIRE_WITH_PULSE_BACKEND
    &kPulseBackend,
#endif
#if LOOPWIRE_WITH_WASAPI_BACKEND
    &kWasapiBackend,
#endif
};

// The operations the core cannot do without.
bool complete(const Backend& backend) {
    const SourceOps* s = backend.source;
    const MicOps* m = backend.mic;
    // The null tests on s and m must stay ahead of the reads through them.
    return backend.name != nullptr && backend.unavailable != nullptr && backend.clockNanos != nullptr && s != nullptr &&
           s->open != nullptr && s->build != nullptr && s->tearDown != nullptr && s->service != nullptr &&
           s->hearsSomething != nullptr && s->close != nullptr && m != nullptr && m->open != nullptr &&
           m->build != nullptr && m->tearDown != nullptr && m->service != nullptr && m->close != nullptr &&
           backend.lostForGood != nullptr && backend.silentFromStart != nullptr;
}

}  // namespace

Chosen chooseBackend() {
    Chosen chosen;
    for (const Backend* backend : kBuiltIn) {
        if (!complete(*backend)) continue;
        std::optional<std::string> why = backend->unavailable();
        if (!why) {
            // An earlier backend's reason may still stand in unavailable, so callers must test
            // backend instead.
            chosen.backend = backend;
            return chosen;
        }
        // Compares text, not pointers. Once kNoServer is held it stays: kNoServer followed by
        // another reason still reports kNoServer.
        if (chosen.unavailable != kNoServer) chosen.unavailable = *why;
    }
    if (chosen.unavailable.empty()) chosen.unavailable = "no audio backend in this build";
    return chosen;
}
