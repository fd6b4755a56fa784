// Foundation/NSValue.h: NSNumber.
#pragma once

#import <Foundation/NSObject.h>

@interface NSNumber : NSObject
+ (NSNumber*)numberWithUnsignedInt:(unsigned int)value;
@property(readonly) unsigned int unsignedIntValue;
@end
