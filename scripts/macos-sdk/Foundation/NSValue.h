// Foundation/NSValue.h: values and numbers.
#pragma once

#import <Foundation/NSObject.h>

@interface NSValue : NSObject
@end

@interface NSNumber : NSValue
@end

@interface NSNumber (NSNumberCreation)
+ (NSNumber*)numberWithUnsignedInt:(unsigned int)value;
@end
