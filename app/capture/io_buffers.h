// What a Core Audio IO proc is handed, as the core's deliverFrames takes it:
// the tap's source and the mic's share it. Real-time safe: no allocation, no
// lock, no system call.
#pragma once

#include <algorithm>
#include <cstdint>

#include "app/capture/capture.h"
#include "audio/hal.h"

// A buffer list's buffers (at most kMostPlanes of them) and their frames.
struct IOBuffers {
    static constexpr uint32_t kMostPlanes = 16;
    const float* planes[kMostPlanes] = {};
    uint32_t channels[kMostPlanes] = {};
    uint32_t count = 0;
    uint32_t total = 0;        // the channels of the buffers that hold samples
    size_t frames = SIZE_MAX;  // the fewest any of them holds; SIZE_MAX: none holds samples
};

inline IOBuffers ioBuffersOf(const AudioBufferList& input) {
    IOBuffers io;
    io.count = std::min<uint32_t>(input.mNumberBuffers, IOBuffers::kMostPlanes);
    for (uint32_t i = 0; i < io.count; ++i) {
        const AudioBuffer& buffer = input.mBuffers[i];
        io.planes[i] = buffer.mNumberChannels > 0 ? static_cast<const float*>(buffer.mData) : nullptr;
        io.channels[i] = buffer.mNumberChannels;
        if (io.planes[i] != nullptr) {
            io.frames = std::min<size_t>(io.frames, buffer.mDataByteSize / (sizeof(float) * buffer.mNumberChannels));
            io.total += buffer.mNumberChannels;
        }
    }
    return io;
}

// Hands them to `part`, stamped with the input's host time less `earlierNs`
// (the device's delays: when the sound was in the air) and the device's
// count of frames.
inline void deliverIO(Shared& shared, Part& part, uint32_t generation, const IOBuffers& io, const AudioTimeStamp* inputTime,
                      uint64_t earlierNs = 0) {
    if (io.frames == SIZE_MAX) return;
    uint64_t hostNs = inputTime != nullptr ? AudioConvertHostTimeToNanos(inputTime->mHostTime) : 0;
    hostNs = hostNs > earlierNs ? hostNs - earlierNs : 0;
    const uint64_t sampleTime =
        inputTime != nullptr && inputTime->mSampleTime > 0 ? static_cast<uint64_t>(inputTime->mSampleTime + 0.5) : 0;
    deliverFrames(shared, part, generation, io.planes, io.channels, io.count, io.frames, hostNs, sampleTime);
}
