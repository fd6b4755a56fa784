// Foundation/NSString.h
#pragma once

#import <Foundation/NSObject.h>

// Converts UTF-8 C text to a string object and back.
@interface NSString : NSObject
+ (instancetype)stringWithUTF8String:(const char*)text;
@property(readonly) const char* UTF8String;
@end
