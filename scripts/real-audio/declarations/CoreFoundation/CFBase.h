// CoreFoundation/CFBase.h: the base types of CoreFoundation, the default
// allocator, CFRetain, CFRelease, CFGetRetainCount and CFGetTypeID.
#pragma once

#include <MacTypes.h>
#include <os/availability.h>

typedef signed long CFIndex;
typedef unsigned long CFTypeID;
typedef const void* CFTypeRef;
typedef const struct __CFString* CFStringRef;
typedef const struct __CFAllocator* CFAllocatorRef;

extern "C" {
extern const CFAllocatorRef kCFAllocatorDefault;
CFTypeRef CFRetain(CFTypeRef ref);
void CFRelease(CFTypeRef ref);
CFIndex CFGetRetainCount(CFTypeRef ref);
CFTypeID CFGetTypeID(CFTypeRef ref);
}
