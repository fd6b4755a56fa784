// The time stamps of a WASAPI capture client's packets, checked as Chromium
// checks them before they reach the ring. GetBuffer gives the QPC time of a
// packet's first frame; one that is flagged as wrong, or that lies more than
// 500 ms from the moment it is read, is replaced by that moment less the
// packet's own length; stamps never go back. The device's frame count is the
// frames handed on, plus the audio time lost where a packet says the data
// was broken off before it (a discontinuity, or a stamp error): the writer
// fills that with silence and says `gap`.
#pragma once

#include <cstddef>
#include <cstdint>

struct StampCheck {
    bool any = false;
    uint64_t lastNs = 0;     // the last packet's first frame
    uint64_t lastEndNs = 0;  // the moment after its last frame
    uint64_t frames = 0;     // the count of the next packet's first frame
};

struct Stamped {
    uint64_t hostNs = 0;      // when the packet's first frame was heard
    uint64_t sampleTime = 0;  // its count, lost frames included
    bool gap = false;         // audio was lost just before it
};

inline constexpr uint64_t kStampFarNs = 500000000;

// A packet of `frames` at `rate`, stamped `stampNs` (QPC, in nanoseconds),
// read at `nowNs`; `discontinuity` and `stampError` are its buffer flags.
Stamped stampPacket(StampCheck& check, uint64_t stampNs, uint64_t nowNs, size_t frames, uint32_t rate, bool discontinuity,
                    bool stampError);
