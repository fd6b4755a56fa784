// The writer's aligner (align.cpp): the mic's part placed on the system's
// timeline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// The mic's part placed on the system's: its samples resampled to the
// output's rate, each at the output frame of the moment it was heard, the
// drift between the two clocks taken up by a resampler whose ratio follows
// the measured difference (align.cpp). The writer thread's alone.
struct Aligner;
std::shared_ptr<Aligner> makeAligner(uint32_t outputRate);
// Mono samples at `rate` whose first was heard at output frame `at`
// (fractional). A first chunk, or one far from where the last one left
// off, places the part afresh.
void alignMic(Aligner& aligner, const float* mono, size_t frames, uint32_t rate, double at);
// The mic's samples for output frames [from, from + count): silence where
// none came. What lies before `from` is let go.
void takeMic(Aligner& aligner, uint64_t from, size_t count, float* out);
// The output frame up to which the mic's samples have come.
uint64_t micReadyUpTo(const Aligner& aligner);
// A new build of the mic: its next chunk places the part afresh.
void restartMic(Aligner& aligner);
