// Foundation/NSFileManager.h: the file manager's existence query.
#pragma once

#import <Foundation/NSObject.h>

@class NSString;

@interface NSFileManager : NSObject
@property(class, readonly, strong) NSFileManager* defaultManager;
- (BOOL)fileExistsAtPath:(NSString*)path;
@end
