// Foundation/NSArray.h: arrays, and the mutable kind's creation.
#pragma once

#import <Foundation/NSObject.h>

@interface NSArray<__covariant ObjectType> : NSObject
@end

@interface NSMutableArray<ObjectType> : NSArray<ObjectType>
- (void)addObject:(ObjectType)anObject;
@end

@interface NSMutableArray<ObjectType> (NSMutableArrayCreation)
+ (instancetype)arrayWithCapacity:(NSUInteger)numItems;
@end
