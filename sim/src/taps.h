// Taps and IO of the simulated audio system: process taps, aggregates that
// hold them, IO procs called at the buffer period, property listeners and
// the world's scheduled changes.
#pragma once

#include <mutex>
#include <optional>

#include "world.h"

namespace simaudio::detail {

// Every call into the stand-in holds this, so that its own threads (the IO
// procs' and the events') and the caller's take turns, as the platform's
// service answers one call at a time. A streaming run also takes the world's
// lock for the call, and gives it back after.
class CallGuard {
public:
    CallGuard();
    ~CallGuard();
    CallGuard(const CallGuard&) = delete;
    CallGuard& operator=(const CallGuard&) = delete;

private:
    std::unique_lock<std::recursive_mutex> lock_;
};

// Whether this process may see the device: a private aggregate only its owner.
bool visible(const Device& device);

// The properties of taps, process objects and IO that hal.cpp does not
// answer itself: nullopt when the address is none of them.
std::optional<OSStatus> tapsSize(World& world, AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 UInt32 qualifierSize, const void* qualifier, UInt32* outSize);
std::optional<OSStatus> tapsRead(World& world, AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 UInt32 qualifierSize, const void* qualifier, UInt32* ioSize, void* outData);
std::optional<OSStatus> tapsWrite(World& world, AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  UInt32 size, const void* data);

// Stops every IO proc and the events of the run (at its end).
void stopAllIO();

}  // namespace simaudio::detail
