// Foundation/NSArray.h
#pragma once

#import <Foundation/NSObject.h>

@interface NSArray<__covariant ObjectType> : NSObject
+ (instancetype)arrayWithObjects:(const ObjectType[])objects count:(NSUInteger)count;
- (ObjectType)objectAtIndex:(NSUInteger)index;
@property(readonly) NSUInteger count;
@end
