// libpipewire's table (pipewire_api.h): filled by dlsym from
// libpipewire-0.3.so.0, the first list all or nothing, the later functions
// each where it is there; or, with LOOPWIRE_LINK_AUDIO_LIBRARIES, from
// libpipewire as linked.
#include "app/capture/pipewire_api.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

namespace {

// Whether the environment asks for the table of a 0.3.48 library.
bool onlyOldest() {
    const char* version = std::getenv("LOOPWIRE_PIPEWIRE_API");
    return version != nullptr && std::strcmp(version, "0.3.48") == 0;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // pw_stream_get_time
PipeWireApi* load() {
    static PipeWireApi api;
    const bool oldest = onlyOldest();
#if LOOPWIRE_LINK_AUDIO_LIBRARIES
#define LOOPWIRE_PW_LINKED(name) api.name = &::name;
    LOOPWIRE_PW_API(LOOPWIRE_PW_LINKED)
    if (!oldest) {
        LOOPWIRE_PW_NEWER_API(LOOPWIRE_PW_LINKED)
    }
#undef LOOPWIRE_PW_LINKED
    return &api;
#else
    void* library = ::dlopen("libpipewire-0.3.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    bool complete = true;
#define LOOPWIRE_PW_LOOKUP(name)                                                 \
    api.name = reinterpret_cast<decltype(&::name)>(::dlsym(library, #name)); \
    complete = complete && api.name != nullptr;
    LOOPWIRE_PW_API(LOOPWIRE_PW_LOOKUP)
#undef LOOPWIRE_PW_LOOKUP
#define LOOPWIRE_PW_LOOKUP_NEWER(name) \
    api.name = oldest ? nullptr : reinterpret_cast<decltype(&::name)>(::dlsym(library, #name));
    LOOPWIRE_PW_NEWER_API(LOOPWIRE_PW_LOOKUP_NEWER)
#undef LOOPWIRE_PW_LOOKUP_NEWER
    return complete ? &api : nullptr;
#endif
}
#pragma GCC diagnostic pop

}  // namespace

const PipeWireApi* pipewireApi() {
    static const PipeWireApi* const api = load();
    return api;
}
