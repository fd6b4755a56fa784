// Process taps of the simulated audio system. On a Mac a tap is described by
// CATapDescription, an Objective-C class; the tool's seam (audio/taps.h)
// turns its own request into that class there, and into this small C face
// here, as it does for the file query.
#pragma once

#include "simaudio/CoreAudio.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    Boolean isPrivate;            // visible to its creator only, and gone with it
    Boolean mono;                 // one channel, else two
    Boolean mixdown;              // only `processes`, else every process but them
    UInt32 processCount;
    const AudioObjectID* processes;  // audio process objects
} SimTapDescription;

// False where the world says the platform has no process taps.
Boolean SimProcessTapsAvailable(void);
OSStatus SimCreateProcessTap(const SimTapDescription* description, AudioObjectID* outTapID);
OSStatus SimDestroyProcessTap(AudioObjectID tapID);
// Sets a tap's description anew (its 'tdsc'), without rebuilding it.
OSStatus SimSetTapDescription(AudioObjectID tapID, const SimTapDescription* description);
// The pids whose parent is `pid`, of the processes the world lists; at most
// `capacity` are written, and the count of all is returned.
UInt32 SimChildProcesses(SInt32 pid, SInt32* outPids, UInt32 capacity);
// The stand-in's audio clock in nanoseconds: the wall clock since the run
// began, times LOOPWIRE_SIM_SPEED.
UInt64 SimAudioClockNanos(void);

#ifdef __cplusplus
}
#endif
