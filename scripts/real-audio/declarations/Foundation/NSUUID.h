// Foundation/NSUUID.h
#pragma once

#import <Foundation/NSObject.h>

// Makes new UUIDs and gives their text; a pointer to NSString needs only this forward declaration.
@class NSString;

@interface NSUUID : NSObject
+ (instancetype)UUID;
@property(readonly, copy) NSString* UUIDString;
@end
