// libpulse's table (pulse_api.h): filled by dlsym from libpulse.so.0, all or
// nothing, once; or, with LOOPWIRE_LINK_AUDIO_LIBRARIES, from libpulse as
// linked.
#include "app/capture/pulse_api.h"

#include <dlfcn.h>

namespace {

PulseApi* load() {
    static PulseApi api;
#if LOOPWIRE_LINK_AUDIO_LIBRARIES
#define LOOPWIRE_PULSE_LINKED(name) api.name = &::name;
    LOOPWIRE_PULSE_API(LOOPWIRE_PULSE_LINKED)
#undef LOOPWIRE_PULSE_LINKED
    return &api;
#else
    void* library = ::dlopen("libpulse.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    bool complete = true;
#define LOOPWIRE_PULSE_LOOKUP(name)                                             \
    api.name = reinterpret_cast<decltype(&::name)>(::dlsym(library, #name)); \
    complete = complete && api.name != nullptr;
    LOOPWIRE_PULSE_API(LOOPWIRE_PULSE_LOOKUP)
#undef LOOPWIRE_PULSE_LOOKUP
    return complete ? &api : nullptr;
#endif
}

}  // namespace

const PulseApi* pulseApi() {
    static const PulseApi* const api = load();
    return api;
}
