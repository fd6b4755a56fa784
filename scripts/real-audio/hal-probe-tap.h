// The HAL probe's process taps (macOS 14.2 and later), in Objective-C++
// because a tap is described by a CATapDescription: hal-probe-tap.mm. Every
// call is guarded for macOS 14.2, so the probe still builds and runs on
// macOS 11; on an older system tapsAvailable() is false and the others fail.
#pragma once

#include <CoreAudio/CoreAudio.h>

#include <optional>
#include <string>
#include <vector>

struct ProcessTap {
    AudioObjectID id = kAudioObjectUnknown;
    std::string uuid;  // the tap's UID, which aggregates name it by
};

// Whether this macOS has process taps.
bool tapsAvailable();

// A stereo tap of what every process plays (a global tap that excludes no
// process), unmuted, named `name`, public unless `privateTap`. nullopt, and
// the reason on standard error, when the HAL refuses it.
std::optional<ProcessTap> createGlobalTap(const std::string& name, bool privateTap);

// Destroys a tap; the HAL's status.
OSStatus destroyTap(AudioObjectID id);

// A tap's description ('tdsc') read back and set, as the tool does to give a
// live tap new processes, and what the reads leave behind. The counts are
// CFGetRetainCount's, less the references the probe itself holds (but
// countAtRead, taken before it holds any); nullopt where not measured.
struct DescriptionTrip {
    OSStatus readStatus = 0;
    bool isTapDescription = false;   // the read gave a CATapDescription
    bool uuidMatches = false;        // ... of this tap
    bool sameObjectEachRead = false; // two reads gave the one object
    std::optional<long> countAtRead;    // right after a read
    std::optional<long> readLeaves;     // what one read leaves held once its autorelease pool is gone
    std::optional<long> beforeRelease;  // the tool's sequence: read, new processes, set; then CFRelease
    std::optional<long> afterRelease;
    std::optional<long> afterPool;      // ... and once its autorelease pool is gone
    OSStatus setStatus = 0;
    std::vector<AudioObjectID> readBack;  // the processes a read gives after the set
};

// The round trip on `tap`, setting `processes` as its new process list.
DescriptionTrip tapDescriptionTrip(AudioObjectID tap, const std::string& uuid, const std::vector<AudioObjectID>& processes);
