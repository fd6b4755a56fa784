// CATapDescription, the description of a process tap (macOS 14.2), and the
// call that makes a tap from one: the declarations hal-probe-tap.mm uses,
// written from Apple's documentation so that it can be compiled
// (-fsyntax-only) where no macOS SDK exists. Never linked.
#pragma once

#import <Foundation/Foundation.h>

#include <CoreAudio/CoreAudio.h>

typedef NS_ENUM(NSInteger, CATapMuteBehavior) {
    CATapUnmuted = 0,
    CATapMuted = 1,
    CATapMutedWhenTapped = 2,
};

DECLARED_FROM_MACOS_14_2
@interface CATapDescription : NSObject
- (instancetype)initStereoGlobalTapButExcludeProcesses:(NSArray<NSNumber*>*)processes;
@property(strong) NSString* name;
@property(strong) NSUUID* UUID;
@property(getter=isPrivate) BOOL privateTap;
@property CATapMuteBehavior muteBehavior;
@end

extern "C" OSStatus AudioHardwareCreateProcessTap(CATapDescription* description, AudioObjectID* outTap)
    DECLARED_FROM_MACOS_14_2;
