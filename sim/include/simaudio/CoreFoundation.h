// Declarations of the CoreFoundation subset that the simulated audio system
// provides on non-Apple builds. Shapes follow the platform's public API so
// that the tool's sources compile unchanged on both.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned char Boolean;
typedef uint8_t UInt8;
typedef uint16_t UInt16;
typedef uint32_t UInt32;
typedef int32_t SInt32;
typedef int64_t SInt64;
typedef int16_t SInt16;
typedef uint64_t UInt64;
typedef float Float32;
typedef double Float64;
typedef signed long CFIndex;
typedef UInt32 CFStringEncoding;
typedef CFIndex CFNumberType;
typedef unsigned long CFTypeID;

typedef struct {
    CFIndex location;
    CFIndex length;
} CFRange;

static inline CFRange CFRangeMake(CFIndex location, CFIndex length) {
    CFRange range = {location, length};
    return range;
}

typedef const void* CFTypeRef;
typedef const struct SimCFAllocator* CFAllocatorRef;
typedef const struct SimCFString* CFStringRef;
typedef const struct SimCFNumber* CFNumberRef;
typedef const struct SimCFArray* CFArrayRef;
// Run loops exist only as a name here: the stand-in runs none.
typedef struct SimCFRunLoop* CFRunLoopRef;
typedef const struct SimCFDictionary* CFDictionaryRef;
typedef struct SimCFDictionary* CFMutableDictionaryRef;

extern const CFAllocatorRef kCFAllocatorDefault;

enum { kCFStringEncodingUTF8 = 0x08000100 };
enum { kCFNumberSInt32Type = 3, kCFNumberSInt64Type = 4 };

// Callback tables are opaque here: passing the kCFType tables makes a
// container retain what it holds; passing NULL makes it hold plain pointers.
typedef struct { CFIndex version; } CFArrayCallBacks;
typedef struct { CFIndex version; } CFDictionaryKeyCallBacks;
typedef struct { CFIndex version; } CFDictionaryValueCallBacks;
extern const CFArrayCallBacks kCFTypeArrayCallBacks;
extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;

// A constant string: never counted as alive and never freed.
CFStringRef SimCFConstantString(const char* utf8);
#define CFSTR(literal) SimCFConstantString("" literal "")

CFTypeRef CFRetain(CFTypeRef object);
void CFRelease(CFTypeRef object);

// Each kind of object has its own type id.
CFTypeID CFGetTypeID(CFTypeRef object);
CFTypeID CFStringGetTypeID(void);
CFTypeID CFArrayGetTypeID(void);

CFStringRef CFStringCreateWithBytes(CFAllocatorRef allocator, const UInt8* bytes, CFIndex numBytes,
                                    CFStringEncoding encoding, Boolean isExternalRepresentation);
CFIndex CFStringGetLength(CFStringRef string);
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
CFIndex CFStringGetBytes(CFStringRef string, CFRange range, CFStringEncoding encoding, UInt8 lossByte,
                         Boolean isExternalRepresentation, UInt8* buffer, CFIndex maxBufLen,
                         CFIndex* usedBufLen);
Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex bufferSize, CFStringEncoding encoding);

CFNumberRef CFNumberCreate(CFAllocatorRef allocator, CFNumberType type, const void* valuePtr);

CFArrayRef CFArrayCreate(CFAllocatorRef allocator, const void** values, CFIndex numValues,
                         const CFArrayCallBacks* callBacks);
CFIndex CFArrayGetCount(CFArrayRef array);
// The item itself, not a new reference.
const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef allocator, const void** keys, const void** values,
                                   CFIndex numValues, const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks);
CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks);
void CFDictionarySetValue(CFMutableDictionaryRef dictionary, const void* key, const void* value);

#ifdef __cplusplus
}
#endif
