// objc/NSObject.h: the root class.
#pragma once

#include <objc/objc.h>

__attribute__((objc_root_class))
@interface NSObject
+ (instancetype)alloc;
- (instancetype)init;
- (oneway void)release;
@end
