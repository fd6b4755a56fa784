// Foundation/NSUUID.h: UUIDs.
#pragma once

#import <Foundation/NSObject.h>

@interface NSUUID : NSObject
+ (instancetype)UUID;
@end
