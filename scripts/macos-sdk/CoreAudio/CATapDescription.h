// CoreAudio/CATapDescription.h, macOS 14.2: the Objective-C class that
// describes a process tap, and its mute behaviour; the calls that make and
// destroy a tap are in AudioHardwareTapping.h.
#pragma once

#ifdef __OBJC__

#import <Foundation/Foundation.h>

typedef NS_ENUM(NSInteger, CATapMuteBehavior) {
    CATapUnmuted = 0,
    CATapMuted = 1,
    CATapMutedWhenTapped = 2,
};

API_AVAILABLE(macos(14.2))
@interface CATapDescription : NSObject
- (instancetype)initStereoGlobalTapButExcludeProcesses:(NSArray<NSNumber*>*)processes;
- (instancetype)initMonoGlobalTapButExcludeProcesses:(NSArray<NSNumber*>*)processes;
- (instancetype)initStereoMixdownOfProcesses:(NSArray<NSNumber*>*)processes;
- (instancetype)initMonoMixdownOfProcesses:(NSArray<NSNumber*>*)processes;
@property(copy) NSString* name;
@property(strong) NSUUID* UUID;
@property(copy) NSArray<NSNumber*>* processes;
@property(getter=isPrivate) BOOL privateTap;
@property CATapMuteBehavior muteBehavior;
@property(getter=isMixdown) BOOL mixdown;
@property(getter=isMono) BOOL mono;
@property(getter=isExclusive) BOOL exclusive;
@end

#endif
