// CoreFoundation/CFString.h: strings, their encodings and CFSTR.
#pragma once

#include <CoreFoundation/CFArray.h>
#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFDictionary.h>

// Turns C text into string objects and copies it back out into a buffer the caller owns.
typedef UInt32 CFStringEncoding;
enum { kCFStringEncodingUTF8 = 0x08000100 };

extern "C" {
CFTypeID CFStringGetTypeID(void);
CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char* text, CFStringEncoding encoding);
CFIndex CFStringGetLength(CFStringRef string);
// Leaves out the terminating null, so a buffer for CFStringGetCString needs one byte more.
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex size, CFStringEncoding encoding);
CFStringRef __CFStringMakeConstantString(const char* text);
}

// The empty literals around the argument make anything but a string literal fail to compile.
#define CFSTR(text) __CFStringMakeConstantString("" text "")
