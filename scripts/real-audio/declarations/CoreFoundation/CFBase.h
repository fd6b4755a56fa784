// CoreFoundation/CFBase.h: the base types of CoreFoundation, the default
// allocator, CFRelease and CFGetTypeID.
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
void CFRelease(CFTypeRef ref);
CFTypeID CFGetTypeID(CFTypeRef ref);
}
