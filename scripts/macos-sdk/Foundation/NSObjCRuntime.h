// Foundation/NSObjCRuntime.h: NSInteger, NSUInteger and NS_ENUM.
#pragma once

#include <objc/objc.h>
#include <os/availability.h>

typedef long NSInteger;
typedef unsigned long NSUInteger;
#define NS_ENUM(type, name) enum name : type name; enum name : type
