// objc/NSObject.h: the root class.
#pragma once

#include <objc/objc.h>

__attribute__((objc_root_class))
@interface NSObject
+ (instancetype)alloc;
+ (Class)class;
- (instancetype)init;
- (oneway void)release;
- (BOOL)isKindOfClass:(Class)aClass;
@end
