// Linked into a tool whose C++ runtime is static (LOOPWIRE_STATIC_RUNTIME),
// so that the tool runs on glibc 2.34 though it is built against a newer
// one. GCC's static libstdc++ refers to arc4random (new in glibc 2.36) from
// std::random_device, which the tool never uses, yet every use of a locale
// links it in: this definition takes the place of glibc's, from getrandom
// (glibc 2.25), and the tool needs nothing newer of glibc for it.
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

extern "C" std::uint32_t arc4random() noexcept {
    std::uint32_t value = 0;
    for (;;) {
        const ssize_t got = ::getrandom(&value, sizeof value, 0);
        if (got == static_cast<ssize_t>(sizeof value)) return value;
        if (got < 0 && errno != EINTR) std::abort();  // glibc's own aborts too: it has no way to fail
    }
}
