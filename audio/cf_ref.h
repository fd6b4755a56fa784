// Owns one CoreFoundation reference and releases it exactly once.
#pragma once

#include <string_view>
#include <utility>

#include "audio/hal.h"

template <class Ref>
class CFRef {
public:
    CFRef() = default;
    // Takes over a reference the caller already owns, such as a Create function's result. It does
    // not retain, so a borrowed reference would be released once too often.
    explicit CFRef(Ref ref) : ref_(ref) {}
    ~CFRef() {
        if (ref_ != nullptr) CFRelease(ref_);
    }
    // Nulls the source, so its destructor releases nothing.
    CFRef(CFRef&& other) noexcept : ref_(std::exchange(other.ref_, nullptr)) {}
    CFRef& operator=(CFRef&&) = delete;
    CFRef(const CFRef&) = delete;
    CFRef& operator=(const CFRef&) = delete;

    Ref get() const { return ref_; }
    explicit operator bool() const { return ref_ != nullptr; }

private:
    Ref ref_ = nullptr;
};

// A platform string of UTF-8 text.
inline CFRef<CFStringRef> makeString(std::string_view text) {
    // Bytes that are not valid UTF-8 give an empty CFRef, which tests false.
    return CFRef<CFStringRef>(CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                                      static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false));
}
