// Foundation/NSObject.h: brings in the root class.
#pragma once

#import <Foundation/NSObjCRuntime.h>
#import <objc/NSObject.h>
