// The few Foundation declarations audio/files_apple.mm needs, written for an
// ARC compile of it where no ARC-capable Foundation is at hand (GNUstep on
// Debian has only GCC's runtime, which ARC does not support). Syntax and
// semantics are checked; nothing is linked.
#pragma once

typedef signed char BOOL;
#define YES ((BOOL)1)
#define NO ((BOOL)0)
#define nil ((id)0)
typedef unsigned long NSUInteger;
typedef NSUInteger NSStringEncoding;
static const NSStringEncoding NSUTF8StringEncoding = 4;

@interface NSObject
+ (instancetype)alloc;
- (instancetype)init;
- (oneway void)release;
@end

@interface NSString : NSObject
- (instancetype)initWithBytes:(const void*)bytes length:(NSUInteger)length encoding:(NSStringEncoding)encoding;
@end

@interface NSFileManager : NSObject
+ (NSFileManager*)defaultManager;
- (BOOL)fileExistsAtPath:(NSString*)path;
@end
