// dispatch/object.h: dispatch objects and their release. In C++ each kind
// derives from the one object type, so that any converts to it; in
// Objective-C they are objects that ARC owns, which this file leaves out
// (the tool uses dispatch from C++ alone).
#pragma once

#include <dispatch/base.h>

#if defined(__OBJC__)
#error "these declarations cover dispatch from C++ only"
#endif

struct dispatch_object_s {};
typedef struct dispatch_object_s* dispatch_object_t;
#define DISPATCH_DECL(name) typedef struct name##_s : public dispatch_object_s {} * name##_t

extern "C" {
void dispatch_retain(dispatch_object_t object);
void dispatch_release(dispatch_object_t object);
}
