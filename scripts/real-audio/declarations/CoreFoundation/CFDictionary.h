// CoreFoundation/CFDictionary.h: dictionaries.
#pragma once

#include <CoreFoundation/CFBase.h>

// Declares opaque dictionary handles and the calls that make, fill and read them; a mutable handle
// also passes where the read-only one is expected, since that conversion only adds const.
typedef const struct __CFDictionary* CFDictionaryRef;
typedef struct __CFDictionary* CFMutableDictionaryRef;
// Only their addresses are used: the call-back tables stay incomplete.
typedef struct CFDictionaryKeyCallBacks CFDictionaryKeyCallBacks;
typedef struct CFDictionaryValueCallBacks CFDictionaryValueCallBacks;

extern "C" {
extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;
CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks);
// With the CFType call-backs the dictionary retains key and value, so the caller still releases
// its own references.
void CFDictionarySetValue(CFMutableDictionaryRef dictionary, const void* key, const void* value);
CFTypeID CFDictionaryGetTypeID(void);
// The result is borrowed: the caller must not release it.
const void* CFDictionaryGetValue(CFDictionaryRef dictionary, const void* key);
}
