// CoreFoundation/CFNumber.h: numbers.
#pragma once

#include <CoreFoundation/CFBase.h>

// Boxes C integers as objects and reads them back; the type code must match the variable behind
// the void pointer, as kCFNumberSInt32Type does an SInt32.
typedef const struct __CFNumber* CFNumberRef;
typedef CFIndex CFNumberType;
enum { kCFNumberSInt32Type = 3, kCFNumberSInt64Type = 4 };

extern "C" {
CFNumberRef CFNumberCreate(CFAllocatorRef allocator, CFNumberType type, const void* value);
CFTypeID CFNumberGetTypeID(void);
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value);
}
