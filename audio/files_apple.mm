#include "audio/files.h"

#import <Foundation/Foundation.h>

bool fileExistsAtPath(const std::string& path) {
    @autoreleasepool {
        NSString* text = [[NSString alloc] initWithBytes:path.data()
                                                  length:path.size()
                                                encoding:NSUTF8StringEncoding];
        if (text == nil) return false;
        BOOL exists = [[NSFileManager defaultManager] fileExistsAtPath:text];
#if !__has_feature(objc_arc)
        [text release];
#endif
        return exists != NO;
    }
}
