// Foundation/NSObject.h: brings the root class.
#pragma once

#import <Foundation/NSObjCRuntime.h>
#import <objc/NSObject.h>
