// Taps and IO of the simulated audio system (taps.h).
#include "taps.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "objects.h"
#include "run.h"
#include "simaudio/Taps.h"
#include "text.h"
#include "trace.h"

namespace simaudio::detail {

namespace {

// Plays the part of the audio hardware: it answers property reads and writes, makes and removes
// taps, and feeds IO procs with computed sound on threads of its own. Calls take a CallGuard, look
// at the world through liveWorld() and change it through commit(); running IO threads are then
// marked dirty and work out their Signal afresh. A scheduled change goes through applyEvent, which
// returns the changed addresses; the matching listeners are copied while the lock is held and
// called once it is released. The registries of procs, listeners and deaf taps share halMutex,
// while the event and readiness threads wait on mutexes of their own. Threads are joined without
// halMutex held, since they take it themselves.
constexpr double kPi = 3.14159265358979323846;

// Recursive, so that a thread already inside a CallGuard can enter another one without blocking on
// itself. As a function-local static it is built on first use, whatever the order in which other
// statics are initialised.
std::recursive_mutex& halMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

// Read from the steady clock, which does not jump when the system time is set, so differences
// between two readings are real elapsed time. Readiness uses wallClockMs() instead, and the two
// must not be mixed.
int64_t wallNanos() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

// LOOPWIRE_SIM_SPEED: how many times faster than the wall clock the audio
// clock runs.
double speed() {
    // The variable is read once, on the first call; later changes to the environment have no
    // effect in this process.
    static const double factor = [] {
        const char* text = std::getenv("LOOPWIRE_SIM_SPEED");
        // Text that is no number gives 0 from strtod, and so ends at the 1.0 below together with
        // negative, infinite and NaN values. The result is used as a divisor in the sleeps, so it
        // must be finite and above zero.
        const double value = text != nullptr ? std::strtod(text, nullptr) : 1.0;
        return std::isfinite(value) && value > 0 ? value : 1.0;
    }();
    return factor;
}

// The zero of the audio clock, fixed when the statics of this process are initialised. It is not
// moved by stopAllIO, so the clock runs on across runs.
const int64_t kClockStart = wallNanos();

// Wall time since kClockStart, scaled: at speed 4, 250 ms on the wall is 1,000,000,000 ns here.
// Code that sleeps has to divide by speed() to get back to wall time.
uint64_t audioNanos() { return static_cast<uint64_t>(static_cast<double>(wallNanos() - kClockStart) * speed()); }

// One registration. Scope and element are not kept, so a listener is matched by object and
// selector alone. The same registration made twice is held twice and called twice.
struct Listener {
    AudioObjectID object;
    AudioObjectPropertySelector selector;
    AudioObjectPropertyListenerProc proc;
    void* data;
};

// What an IO proc delivers, worked out from the world when it changes.
struct Signal {
    double rate = 48000;
    // Zero means no input stream: the IO proc is still called on time, with an input list of no
    // buffers.
    UInt32 channels = 0;             // in each input buffer
    UInt32 buffers = 1;              // input buffers (streams), each of `channels`
    UInt32 frames = 512;
    double ppm = 0;                  // the device's clock against the audio clock
    // Silences tones and clicks alike while the buffers keep their size and pace.
    bool zeros = false;
    std::vector<std::pair<double, double>> sines;  // tone, peak
    std::vector<double> clicks;      // audio-clock nanoseconds of the world's clicks
};

// Shared between the API calls, which hold halMutex, and the IO thread, which reads most of its
// flags without it; hence the atomics. The thread keeps a raw pointer to this object, so the
// object must outlive the thread.
struct IOProc {
    AudioObjectID device = 0;
    AudioDeviceIOProc proc = nullptr;
    void* data = nullptr;
    std::thread thread;
    // Kept apart from `halted`: a halted proc still counts as running and still has its thread,
    // until its caller stops it or starts it again.
    std::atomic<bool> running{false};   // started by its caller, and not stopped by it
    std::atomic<bool> halted{false};    // stopped by the platform: its device went, or its IO stopped
    std::atomic<bool> restarted{false}; // started again: its time stamps start again
    // True from the start, so the first pass of the IO thread reads the world before it makes a
    // buffer.
    std::atomic<bool> dirty{true};
    std::atomic<uint64_t> stallUntil{0};  // audio-clock nanoseconds, 0 for none
    std::atomic<uint64_t> calls{0}, frames{0};
};

std::vector<Listener>& listeners() {
    static std::vector<Listener> all;
    return all;
}

// Keyed by the number handed out as the AudioDeviceIOProcID. The unique_ptr keeps an IOProc at one
// address while its entry exists, which its thread relies on.
std::map<uintptr_t, std::unique_ptr<IOProc>>& procs() {
    static std::map<uintptr_t, std::unique_ptr<IOProc>> all;
    return all;
}
// Starts at 1 so that the first id is not a null AudioDeviceIOProcID. stopAllIO leaves it alone,
// so an id kept from an ended run does not name a proc of the next one.
uintptr_t nextProcID = 1;

// Whether this process has set 'rnlp' to NULL: only then are its listeners
// called, as the platform otherwise posts them to a main run loop that a
// command-line tool never runs.
bool runLoopCleared = false;

// The global taps that deliver exact zeros since the default output
// changed under them (a world with tapFollowsOutput false).
std::vector<AudioObjectID>& deafTaps() {
    static std::vector<AudioObjectID> all;
    return all;
}

// State of the thread that fires scheduled changes. `mutex` guards `stop` and backs `wake`;
// `started` and `startAudioNanos` are set under halMutex, before the first IO thread is created.
struct Events {
    std::thread thread;
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    bool started = false;
    uint64_t startAudioNanos = 0;
} events;

// Process objects have no table: the id is the base plus the pid, so pid 501 is kProcessObjectBase
// + 501. playingOf goes the other way by comparing these sums.
AudioObjectID processObject(int64_t pid) { return kProcessObjectBase + static_cast<AudioObjectID>(pid); }

// Returns a pointer into world.playing, which holds until that list is changed. A process that is
// not in the list gives nullptr, even if it exists on the machine.
const Playing* playingOf(const World& world, AudioObjectID object) {
    if (object < kProcessObjectBase) return nullptr;
    for (const Playing& p : world.playing) {
        if (processObject(p.pid) == object) return &p;
    }
    return nullptr;
}

// A private tap is seen by the process that made it and by no other.
bool tapVisible(const Tap& tap) { return !tap.isPrivate || tap.owner == static_cast<int64_t>(::getpid()); }

// Walks procs(), so halMutex must be held. Threads are not woken: each notices the flag when it
// next comes round its loop, at the latest after its current sleep and call.
void markAllDirty() {
    for (auto& [id, proc] : procs()) proc->dirty = true;
}

// Every tap runs at the default output's rate, the rate the system mixes at.
double tapRate(World& world) {
    const Device* output = world.find(world.defaultOutput);
    // Without a default output device there is no rate to follow, so 48000 stands in.
    return output != nullptr ? output->rate : 48000;
}

// Goes by the order of the device's own uid list and gives the first uid that still names a tap.
// nullptr means the device has no taps or they are all gone. The pointer is into world.taps and
// does not survive a change to it.
const Tap* tapOf(World& world, const Device& device) {
    for (const std::u16string& uid : device.tapUIDs) {
        for (const Tap& each : world.taps) {
            if (each.uid == uid) return &each;
        }
    }
    return nullptr;
}

// Interleaved 32-bit float, one frame to a packet. For two channels that makes 8 bytes a frame and
// 8 bytes a packet; for one channel 4 and 4.
AudioStreamBasicDescription floatFormat(double rate, UInt32 channels) {
    AudioStreamBasicDescription format{};
    format.mSampleRate = rate;
    format.mFormatID = kAudioFormatLinearPCM;
    format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
    format.mBytesPerPacket = 4 * channels;
    format.mFramesPerPacket = 1;
    format.mBytesPerFrame = 4 * channels;
    format.mChannelsPerFrame = channels;
    format.mBitsPerChannel = 32;
    return format;
}

// A device's input streams are named by its id: this many times the id,
// plus 1, 2, ...
constexpr AudioObjectID kStreamsPerDevice = 1000;

// The input stream channels of a device: a tap's aggregate has one stream,
// in its tap's format, once it is ready.
std::vector<UInt32> inputStreams(World& world, const Device& device) {
    if (device.tapUIDs.empty()) return device.input;
    if (!world.ready(device, wallClockMs())) return {};
    const Tap* tap = tapOf(world, device);
    // An aggregate whose tap has gone keeps the stereo layout, so its stream does not vanish with
    // the tap.
    return {tap != nullptr && tap->mono ? 1u : 2u};
}

// Reads the registry of deaf taps as well as the world, so it runs under halMutex. Everything the
// IO thread needs is copied into the result, which lets ioLoop make buffers without the lock.
Signal signalOf(World& world, AudioObjectID deviceID) {
    Signal signal;
    Device* device = world.find(deviceID);
    // A device that is gone gives the defaults: no channels, 512 frames at 48000.
    if (device == nullptr) return signal;
    signal.rate = device->rate;
    signal.frames = device->ioBufferFrames;
    // From milliseconds after the run's first start to a time on the audio clock: a click at 250
    // ms lies 250,000,000 ns after startAudioNanos.
    for (double ms : world.clicksAtMs) signal.clicks.push_back(static_cast<double>(events.startAudioNanos) + ms * 1e6);
    // A microphone: what it hears, at its own clock, in each of its input
    // streams; exact zeros without a tone. Its buffers are stamped late by
    // its input delays: what it hears at t lies where its stamps say t plus
    // the delays.
    if (device->tapUIDs.empty()) {
        // A device without input still paces its IO proc at its own rate and buffer size; channels
        // stays 0 and the input list empty.
        if (!device->hasInputChannels()) return signal;
        signal.channels = device->input[0];
        signal.buffers = static_cast<UInt32>(device->input.size());
        signal.ppm = device->clockPpm;
        // Frames to nanoseconds at the device's real rate: 480 frames at 48000 with 0 ppm are
        // 10,000,000 ns. With 100 ppm the divisor is 48004.8, so the same frames pass a little
        // sooner.
        const double delayNanos = device->inputDelayFrames() * 1e9 / (signal.rate * (1 + signal.ppm * 1e-6));
        for (double& click : signal.clicks) click += delayNanos;
        // Decibels to a peak amplitude: 0 dB gives 1.0 and -20 dB gives 0.1.
        if (device->inputTone) signal.sines.emplace_back(device->inputTone->first, std::pow(10.0, device->inputTone->second / 20.0));
        else signal.zeros = true;
        return signal;
    }
    // The tap's rate replaces the device's own, set above; the buffer size stays that of the
    // device.
    signal.rate = tapRate(world);
    const std::vector<UInt32> streams = inputStreams(world, *device);
    signal.channels = streams.empty() ? 0 : streams[0];
    // May be nullptr although the device lists uids. The channel count has been settled by then,
    // so silence is delivered in full-sized buffers.
    const Tap* tap = tapOf(world, *device);
    // An aggregate whose tap went away goes on, with exact zeros.
    signal.zeros = tap == nullptr || !world.captureAllowed ||
                   std::find(deafTaps().begin(), deafTaps().end(), tap->id) != deafTaps().end();
    if (tap == nullptr) return signal;
    for (const Playing& p : world.playing) {
        // The meaning of the list turns on `mixdown`. With it set, a listed process is heard (true
        // == true); without it, the list names those left out, so a listed process is skipped
        // (true against false) and an unlisted one is heard (false == false).
        const bool listed = std::find(tap->processes.begin(), tap->processes.end(), processObject(p.pid)) != tap->processes.end();
        if (listed == tap->mixdown) signal.sines.emplace_back(p.tone, std::pow(10.0, p.dbfs / 20.0));
    }
    return signal;
}

using Changed = std::vector<std::pair<AudioObjectID, AudioObjectPropertySelector>>;
// Holds a copy of the listener, because the registry may change between the moment the lock is
// released and the call.
struct Due {
    Listener listener;
    AudioObjectPropertySelector selector;
};

// The listeners of these addresses, to be called once the call that changed
// them has let go of the stand-in; none in a process that has not cleared
// 'rnlp'.
std::vector<Due> listenersOf(const Changed& changed, bool called = runLoopCleared) {
    std::vector<Due> due;
    // `called` defaults to runLoopCleared as it stands at the moment of the call, so changing that
    // flag first changes the outcome.
    if (!called) return due;
    // Calls follow the order of the changed addresses, and within one address the order of
    // registration. An address listed twice brings two calls.
    for (const auto& [object, selector] : changed) {
        for (const Listener& l : listeners()) {
            if (l.object == object && l.selector == selector) due.push_back({l, selector});
        }
    }
    return due;
}

// Each call names the changed address first, then one the listener did not
// sign up for, as the platform may.
void callListeners(const std::vector<Due>& due) {
    // Run this with no CallGuard held by the caller. A listener may wait for another thread that
    // itself needs halMutex, and holding it here would then block both.
    for (const Due& d : due) {
        const AudioObjectPropertyAddress addresses[2] = {{d.selector, kAudioObjectPropertyScopeGlobal, 0},
                                                         {kAudioHardwareUnspecifiedError, kAudioObjectPropertyScopeGlobal, 0}};
        // The guard covers the trace line alone and is dropped at the end of this block, before
        // the listener is called.
        if (tracing()) {
            CallGuard guard;
            Json line = traceLine("notify");
            line["object"] = d.listener.object;
            line["addresses"] = {fourCharacters(addresses[0].mSelector), fourCharacters(addresses[1].mSelector)};
            trace(line);
        }
        d.listener.proc(d.listener.object, 2, addresses, d.listener.data);
    }
}

// The host clock ticks at 24 MHz, 3 ticks to 125 ns. Dividing before multiplying keeps large times
// from overflowing, and the second term brings back the remainder: 1000 ns give 24 ticks, 130 ns
// give 3 + 0 = 3.
uint64_t hostTicks(uint64_t nanos) { return nanos / 125 * 3 + nanos % 125 * 3 / 125; }
// The inverse, rounded down too: 24 ticks give 1000 ns, 10 ticks give 375 + 41 = 416. A round trip
// can therefore lose a part of a tick: 130 ns come back as 125.
uint64_t tickNanos(uint64_t ticks) { return ticks / 3 * 125 + ticks % 3 * 125 / 3; }

// One IO proc's thread: a call each time the audio clock has a buffer's
// worth of frames more, with the tap's signal as its input. mHostTime is
// when the buffer's first frame is due, mSampleTime the frames since the
// start at the device's rate, the lost ones of a stall included.
// Named for a debugger on Linux; macOS names only the calling thread, by
// another signature, and a name there is not worth a branch.
void nameThread([[maybe_unused]] const char* name) {
#if defined(__linux__)
    pthread_setname_np(pthread_self(), name);
#endif
}

// Each pass deals with a restart, a halt, a changed world and a stall, in that order, before it
// waits for a buffer and makes it. Sleeps are short so that a cleared `running` is noticed soon,
// as AudioDeviceStop and stopAllIO wait for this function to return. Sample position, due time and
// tone phases are locals, so a new thread begins at zero.
void ioLoop(IOProc* io) {
    nameThread("sim-io");
    Signal signal;
    std::vector<double> phases;
    uint64_t sampleTime = 0;
    // The time of the first frame not yet delivered. A buffer is handed over once its last frame
    // has passed, not when its first is due.
    double dueNanos = static_cast<double>(audioNanos());
    std::vector<float> samples;
    // Raw bytes, because AudioBufferList declares a single buffer and is extended past its end for
    // more.
    std::vector<unsigned char> list;  // the AudioBufferList handed over, one buffer a stream
    while (io->running) {
        if (io->restarted.exchange(false)) {
            sampleTime = 0;
            // Moved up to now, so that the time spent halted is not made up by a burst of late
            // buffers.
            dueNanos = static_cast<double>(audioNanos());
        }
        // Idles here with the thread kept alive, until AudioDeviceStart lifts the halt or the proc
        // is stopped.
        if (io->halted) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        // The flag is cleared before the world is read: a change made after that sets it again and
        // is picked up on the next pass.
        if (io->dirty.exchange(false)) {
            CallGuard guard;
            // While the audio system is not running, the last known signal is kept.
            if (World* world = liveWorld()) signal = signalOf(*world, io->device);
            // The loops below index phases and sines together, so the sizes must match. Tones that
            // stay at the same position keep their phase and go on without a jump; added ones
            // start at 0.
            phases.resize(signal.sines.size(), 0.0);
        }
        const double now = static_cast<double>(audioNanos());
        if (const uint64_t until = io->stallUntil.load()) {
            if (now < static_cast<double>(until)) {
                // What is left is in audio time, and speed() turns it into wall time, at most 20
                // ms a sleep. With 1 s left at speed 10 that is 0.1 s, so it sleeps 0.02 s and
                // looks again.
                std::this_thread::sleep_for(std::chrono::duration<double>(std::min((static_cast<double>(until) - now) / 1e9 / speed(), 0.02)));
                continue;
            }
            io->stallUntil = 0;
            // Measured from the first undelivered frame, so time already covered by delivered
            // buffers is not counted as lost.
            const double lost = static_cast<double>(until) - dueNanos;
            if (lost > 0) {
                // Whole frames, since a sample position has no fractions: 10.5 ms lost at 48000
                // are 504 frames. The sample time jumps by that number, which is how an IO proc
                // can tell that sound is missing.
                const auto frames = static_cast<uint64_t>(lost * signal.rate / 1e9);
                sampleTime += frames;
                dueNanos += static_cast<double>(frames) * 1e9 / signal.rate;
                for (size_t i = 0; i < phases.size(); ++i) {
                    // Moves the tone on as if it had sounded through the gap. 440 Hz over 504
                    // frames at 48000 is 4.62 turns, of which fmod keeps the 0.62.
                    phases[i] = std::fmod(phases[i] + 2 * kPi * signal.sines[i].first * static_cast<double>(frames) / signal.rate, 2 * kPi);
                }
            }
        }
        // The length of a buffer on the audio clock: 512 frames at 48000 are about 10,666,667 ns,
        // and about 10,665,600 ns when the device runs 100 ppm fast.
        const double duration = signal.frames * 1e9 / (signal.rate * (1 + signal.ppm * 1e-6));
        // A thread that has fallen behind does not sleep here, and delivers buffers back to back
        // until it has caught up.
        if (now < dueNanos + duration) {
            std::this_thread::sleep_for(std::chrono::duration<double>(std::min((dueNanos + duration - now) / 1e9 / speed(), 0.02)));
            continue;
        }
        const size_t perBuffer = static_cast<size_t>(signal.frames) * signal.channels;
        // Zeroed on each pass, so clicks and tones of the last buffer do not linger.
        samples.assign(perBuffer * signal.buffers, 0.0f);
        for (UInt32 f = 0; f < signal.frames && signal.channels > 0; ++f) {
            double value = 0;
            for (size_t i = 0; i < phases.size(); ++i) {
                value += signal.sines[i].second * std::sin(phases[i]);
                phases[i] += 2 * kPi * signal.sines[i].first / signal.rate;
                // Keeps the phase small, as sin loses precision for large arguments. One
                // subtraction is enough while a tone lies below the sample rate, since a step is
                // then less than a full turn.
                if (phases[i] > 2 * kPi) phases[i] -= 2 * kPi;
            }
            // Applied after the phases have moved, so that a tone that becomes audible again is
            // where it would have been.
            if (signal.zeros) value = 0;
            for (UInt32 c = 0; c < signal.channels; ++c) samples[f * signal.channels + c] = static_cast<float>(value);
        }
        // A click falls on the frame of this buffer that its time is, at the
        // device's own clock.
        for (double click : signal.clicks) {
            // The start is included and the end is not, so a click right on the border of two
            // buffers falls in the later one and not in both.
            if (signal.zeros || click < dueNanos || click >= dueNanos + duration) continue;
            // The share of the buffer that has passed, in frames: a click halfway through 512
            // frames falls on frame 256. The upper bound guards against rounding up to 512, one
            // past the end.
            const auto f = std::min<size_t>(static_cast<size_t>((click - dueNanos) / duration * signal.frames), signal.frames - 1);
            // Added to the tones, so a sample may go above 1.0.
            for (UInt32 c = 0; c < signal.channels; ++c) samples[f * signal.channels + c] += 1.0f;
        }
        // The other streams hear the same as the first: its samples are copied to the places right
        // behind it.
        for (UInt32 b = 1; b < signal.buffers; ++b) std::copy_n(samples.begin(), perBuffer, samples.begin() + static_cast<std::ptrdiff_t>(b * perBuffer));
        // Sized from the offset of mBuffers, so that any padding before the array is counted.
        // There is room for at least one buffer, which the loop below fills even when the list
        // reports none.
        list.resize(offsetof(AudioBufferList, mBuffers) + std::max<UInt32>(signal.buffers, 1) * sizeof(AudioBuffer));
        AudioBufferList& input = *reinterpret_cast<AudioBufferList*>(list.data());
        input.mNumberBuffers = signal.channels > 0 ? signal.buffers : 0;
        for (UInt32 b = 0; b < std::max<UInt32>(signal.buffers, 1); ++b) {
            // The data pointers lead into `samples`, which the next pass overwrites, so an IO proc
            // has to copy what it wants to keep.
            input.mBuffers[b] = {signal.channels, static_cast<UInt32>(perBuffer * sizeof(float)), samples.data() + b * perBuffer};
        }
        AudioBufferList output;
        // No output buffers: whatever an IO proc would play has nowhere to go.
        output.mNumberBuffers = 0;
        output.mBuffers[0] = {0, 0, nullptr};
        AudioTimeStamp stamp{};
        stamp.mSampleTime = static_cast<Float64>(sampleTime);
        stamp.mHostTime = hostTicks(static_cast<uint64_t>(dueNanos));
        stamp.mRateScalar = 1;
        stamp.mFlags = 3;  // sample time and host time valid
        AudioTimeStamp current = stamp;
        // Two times are handed over: `stamp` says when the buffer's first frame was due, `current`
        // when the call is made. They differ by at least the length of the buffer.
        current.mHostTime = hostTicks(static_cast<uint64_t>(now));
        // Called with no lock held, so a slow IO proc delays neither API calls nor other IO
        // threads. Time it takes beyond a buffer's length shows up as late buffers.
        io->proc(io->device, &current, &input, &stamp, &output, &current, io->data);
        sampleTime += signal.frames;
        // Moved by the length of the buffer and not to the present, so that lateness in one pass
        // does not add up to drift.
        dueNanos += duration;
        io->calls += 1;
        io->frames += signal.frames;
    }
}

// The running IO procs of a device stop, as when the platform takes it away.
void haltIO(AudioObjectID device) {
    // Sets `halted` and leaves `running`, because the thread is still there and its caller has yet
    // to stop the proc and join it.
    for (auto& [id, proc] : procs()) {
        if (proc->device == device && proc->running) proc->halted = true;
    }
}

// Removes a device whatever its kind or owner, and adds to `changed` the addresses this touches:
// the device itself, the device list, and a default that pointed at it. An unknown id returns
// false with `changed` untouched.
bool takeDevice(World& world, AudioObjectID id, Changed& changed) {
    if (world.find(id) == nullptr) return false;
    // Noted before the commit, which moves the defaults to another device.
    const bool wasDefault = world.defaultOutput == id;
    const bool wasDefaultInput = world.defaultInput == id;
    commit([id](World& w) {
        w.devices.erase(std::remove_if(w.devices.begin(), w.devices.end(), [id](const Device& d) { return d.id == id; }),
                        w.devices.end());
        w.reindex();
        // The first device left that plays, or hears; none if there is none.
        auto firstWith = [&w](bool (Device::*has)() const) -> AudioObjectID {
            for (const Device& other : w.devices) {
                // A device whose destruction has begun is passed over, so that it does not become
                // the default just before it goes.
                if (!other.destroyedAtMs && (other.*has)()) return other.id;
            }
            return 0;
        };
        if (w.defaultOutput == id) w.defaultOutput = firstWith(&Device::hasOutputChannels);
        if (w.defaultInput == id) {
            w.defaultInput = firstWith(&Device::hasInputChannels);
            // The raw JSON carries the same value as the field, so both have to be set together.
            w.raw["defaultInput"] = w.defaultInput;
        }
    });
    haltIO(id);
    changed.push_back({id, kAudioDevicePropertyDeviceIsAlive});
    changed.push_back({1, kAudioHardwarePropertyDevices});
    if (wasDefault) changed.push_back({1, kAudioHardwarePropertyDefaultOutputDevice});
    if (wasDefaultInput) changed.push_back({1, kAudioHardwarePropertyDefaultInputDevice});
    return true;
}

// Removes the tap even when an aggregate still names it, unlike SimDestroyProcessTap. Such an
// aggregate then finds no tap in tapOf and delivers zeros.
void takeTap(AudioObjectID id) {
    commit([id](World& w) {
        w.taps.erase(std::remove_if(w.taps.begin(), w.taps.end(), [id](const Tap& t) { return t.id == id; }), w.taps.end());
    });
}

// Applies one scheduled change to the world: the addresses it changed, for
// their listeners; nothing when it names nothing the world has. A restart's
// listeners are handed back apart, in `restarted`, as they are called
// whatever this process did before.
Changed applyEvent(World& world, const Json& event, std::vector<Due>& restarted) {
    Changed changed;
    // Rate and default output are noted before the change, to compare against at the end; that is
    // how taps and their aggregates learn of a change made to another object.
    const double rateBefore = tapRate(world);
    const AudioObjectID outputBefore = world.defaultOutput;
    // The branches exclude each other and the first key that fits wins: an event with both
    // `defaultOutput` and `stall` changes the output and stalls nothing.
    if (event.contains("defaultOutput") && event["defaultOutput"].is_number_unsigned()) {
        const auto id = event["defaultOutput"].get<AudioObjectID>();
        if (commit([id](World& w) { w.defaultOutput = id; }) == noErr) changed.push_back({1, kAudioHardwarePropertyDefaultOutputDevice});
    } else if (event.contains("defaultInput") && event["defaultInput"].is_number_unsigned()) {
        const auto id = event["defaultInput"].get<AudioObjectID>();
        if (commit([id](World& w) {
                w.defaultInput = id;
                w.raw["defaultInput"] = id;
            }) == noErr) {
            changed.push_back({1, kAudioHardwarePropertyDefaultInputDevice});
        }
    } else if (event.contains("device") && event["device"].is_number_unsigned() && event.contains("rate") &&
               event["rate"].is_number()) {
        const auto id = event["device"].get<AudioObjectID>();
        const double rate = event["rate"].get<double>();
        // An unknown device, or a rate of zero or less, leaves the world as it is and tells no
        // listener.
        if (world.find(id) != nullptr && rate > 0 &&
            commit([id, rate](World& w) {
                w.find(id)->rate = rate;
                w.find(id)->raw["rate"] = rate;
            }) == noErr) {
            changed.push_back({id, kAudioDevicePropertyNominalSampleRate});
        }
    } else if (event.contains("remove") && event["remove"].is_number_unsigned()) {
        takeDevice(world, event["remove"].get<AudioObjectID>(), changed);
    } else if (event.contains("destroy") && event["destroy"].is_number_unsigned()) {
        const auto id = event["destroy"].get<AudioObjectID>();
        // The id is tried as a tap first. A device is taken here only if it is an aggregate, while
        // `remove` above takes any device.
        if (world.findTap(id) != nullptr) takeTap(id);
        else if (const Device* device = world.find(id); device != nullptr && device->aggregate) takeDevice(world, id, changed);
    } else if (event.contains("stall") && event["stall"].is_number()) {
        // Milliseconds of audio time counted from now: 250 means 250,000,000 ns. A negative value
        // counts as 0, and a new stall replaces one still going on.
        const auto until = audioNanos() + static_cast<uint64_t>(std::max(0.0, event["stall"].get<double>()) * 1e6);
        for (auto& [id, proc] : procs()) {
            if (proc->running && !proc->halted) proc->stallUntil = until;
        }
    } else if (event.contains("ioStop") && event["ioStop"] == true) {
        for (auto& [id, proc] : procs()) {
            if (proc->running && !proc->halted) {
                proc->halted = true;
                // One address for each proc halted, so a device with two running procs is named
                // twice.
                changed.push_back({proc->device, kAudioDevicePropertyIOStoppedAbnormally});
            }
        }
    } else if (event.contains("restart") && event["restart"] == true) {
        // The ids are collected first, because takeDevice and takeTap erase from the very lists
        // walked here. What has no owner, or an owner that no longer runs, stays.
        std::vector<AudioObjectID> devices, taps;
        for (const Device& d : world.devices) {
            if (d.aggregate && d.owner != 0 && processRuns(d.owner)) devices.push_back(d.id);
        }
        for (const Tap& t : world.taps) {
            if (t.owner != 0 && processRuns(t.owner)) taps.push_back(t.id);
        }
        // The addresses gathered here are dropped: devices lost in a restart are not announced one
        // by one.
        Changed gone;
        for (AudioObjectID id : devices) takeDevice(world, id, gone);
        for (AudioObjectID id : taps) takeTap(id);
        restarted = listenersOf({{1, kAudioHardwarePropertyServiceRestarted}});
        auto& all = listeners();
        // Listeners for the restart itself on the system object stay; others are forgotten and
        // have to be added again.
        all.erase(std::remove_if(all.begin(), all.end(), [](const Listener& l) {
                      return !(l.object == kAudioObjectSystemObject && l.selector == kAudioHardwarePropertyServiceRestarted);
                  }),
                  all.end());
        // The process has to set the run loop property to NULL again before its listeners are
        // called for later changes.
        runLoopCleared = false;
    } else if (event.contains("playing")) {
        const Json& list = event["playing"];
        // A list that does not parse leaves the processes as they were.
        if (std::optional<std::vector<Playing>> playing = playingFromJson(list)) {
            commit([&](World& w) {
                w.playing = *playing;
                w.raw["playing"] = list;
            });
            changed.push_back({1, kAudioHardwarePropertyProcessObjectList});
        }
    }
    // A global tap follows the default output's rate; where the world says
    // so, it hears nothing more once the default output changed.
    if (world.defaultOutput != outputBefore && !world.tapFollowsOutput) {
        for (const Tap& tap : world.taps) {
            // Without `mixdown` the tap hears everything but its list, which is what makes it
            // global. Taps of chosen processes are not affected.
            if (!tap.mixdown) deafTaps().push_back(tap.id);
        }
    }
    // The format of the taps is taken to have changed if another device became the default output,
    // or if the device that was the default got a new rate.
    const bool outputMoved = world.defaultOutput != outputBefore ||
                             std::find(changed.begin(), changed.end(),
                                       std::make_pair(outputBefore, AudioObjectPropertySelector{kAudioDevicePropertyNominalSampleRate})) !=
                                 changed.end();
    for (const Tap& tap : world.taps) {
        if (outputMoved) changed.push_back({tap.id, kAudioTapPropertyFormat});
        // Aggregates are announced only if the rate really differs: a move between two outputs at
        // 48000 changes the tap format address but no aggregate's rate.
        if (tapRate(world) == rateBefore) continue;
        for (const Device& d : world.devices) {
            if (std::find(d.tapUIDs.begin(), d.tapUIDs.end(), tap.uid) != d.tapUIDs.end()) {
                changed.push_back({d.id, kAudioDevicePropertyNominalSampleRate});
            }
        }
    }
    // Done after any event, even one that changed nothing; a needless refresh costs each thread
    // one look at the world.
    markAllDirty();
    return changed;
}

// The aggregates of taps alone that were not ready when this process began
// to listen for their 'livn', each with when it is ready (wall-clock
// milliseconds): this thread of the stand-in's tells their listeners then.
struct Readiness {
    // Has its own mutex, so that the long wait for a device does not hold up API calls. `pending`
    // has one entry for a device, however many listeners wait for it.
    std::thread thread;
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::map<AudioObjectID, int64_t> pending;
} readiness;

void readinessLoop() {
    nameThread("sim-ready");
    std::unique_lock<std::mutex> lock(readiness.mutex);
    while (!readiness.stop) {
        if (readiness.pending.empty()) {
            readiness.wake.wait(lock);
            continue;
        }
        // The map is ordered by id, not by time, so the earliest entry has to be searched for.
        const auto next = std::min_element(readiness.pending.begin(), readiness.pending.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
        const int64_t wait = next->second - wallClockMs();
        if (wait > 0) {
            // May return early, for a new entry or for a stop; the loop then picks the earliest
            // entry afresh. The wait is in real milliseconds and does not follow speed().
            readiness.wake.wait_for(lock, std::chrono::milliseconds(wait));
            continue;
        }
        const AudioObjectID id = next->first;
        readiness.pending.erase(next);
        // Released before the CallGuard is taken. awaitReadiness locks the other way round,
        // halMutex first and then this mutex, so holding this one here could leave both threads
        // waiting for each other.
        lock.unlock();
        std::vector<Due> due;
        std::optional<int64_t> notYet;
        {
            CallGuard guard;
            World* world = liveWorld();
            const Device* device = world != nullptr ? world->find(id) : nullptr;
            // A device that went away in the meantime is dropped without a call.
            if (device != nullptr && !device->destroyedAtMs) {
                // Checked again, since the time noted when the listener was added may no longer
                // hold. If the device is still not ready, it goes back into `pending` with its
                // present time.
                if (world->ready(*device, wallClockMs())) due = listenersOf({{id, kAudioDevicePropertyDeviceIsAlive}});
                else notYet = world->readyAtMs(*device);
            }
        }
        callListeners(due);
        lock.lock();
        if (notYet) readiness.pending[id] = *notYet;
    }
}

// Tells the 'livn' listeners of an aggregate that is not ready yet when it is.
void awaitReadiness(AudioObjectID id, int64_t readyAtMs) {
    // Called with halMutex held, so the order is halMutex first, then this mutex. An entry for the
    // same id is overwritten, and the thread is started the first time it is needed.
    std::lock_guard<std::mutex> lock(readiness.mutex);
    readiness.pending[id] = readyAtMs;
    if (!readiness.thread.joinable()) readiness.thread = std::thread(readinessLoop);
    readiness.wake.notify_all();
}

// The world's scheduled changes, each at its time on the audio clock after
// the run's first IO start, fired on this thread of the stand-in's.
void eventLoop() {
    nameThread("sim-events");
    Json list;
    {
        CallGuard guard;
        // The list is read once, when the thread starts; events put into the world later are not
        // seen in this run.
        if (World* world = liveWorld()) list = world->raw.value("events", Json::array());
    }
    std::vector<Json> pending(list.begin(), list.end());
    // Stable, so events with the same time fire in the order they are listed. One without `atMs`
    // counts as 0 and fires at once.
    std::stable_sort(pending.begin(), pending.end(), [](const Json& a, const Json& b) {
        return a.value("atMs", 0.0) < b.value("atMs", 0.0);
    });
    for (const Json& event : pending) {
        const double atNanos = event.value("atMs", 0.0) * 1e6;
        for (;;) {
            const double now = static_cast<double>(audioNanos() - events.startAudioNanos);
            std::unique_lock<std::mutex> lock(events.mutex);
            // Looked at before each event, so a stop also ends a series of events that are already
            // due.
            if (events.stop) return;
            if (now >= atNanos) break;
            // Audio time turned into wall time, 2 ms at most: with 30 ms to go at speed 10, 3 ms
            // remain, so it waits 2 ms and looks again. The added nanosecond keeps the wait above
            // zero.
            const double wait = std::min((atNanos - now) / speed(), 2e6);
            events.wake.wait_for(lock, std::chrono::nanoseconds(static_cast<int64_t>(wait) + 1));
        }
        std::vector<Due> due, restarted;
        {
            CallGuard guard;
            World* world = liveWorld();
            // An event that comes due while the audio system is not running is passed over and not
            // tried again.
            if (world == nullptr) continue;
            Json line = traceLine("event");
            line["change"] = event;
            trace(line);
            due = listenersOf(applyEvent(*world, event, restarted));
        }
        // Both calls stand outside the guard's block, so listeners run with halMutex released.
        callListeners(restarted);
        callListeners(due);
    }
}

}  // namespace

// The lock is taken in the initialiser, so enterCall already runs under halMutex.
CallGuard::CallGuard() : lock_(halMutex()) { run().store.enterCall(); }

// The body runs before lock_ is destroyed, so leaveCall is still under halMutex.
CallGuard::~CallGuard() { run().store.leaveCall(); }

// A private device without an owner is visible to all processes, which tapVisible does not grant
// to a private tap.
bool visible(const Device& device) {
    return !device.isPrivate || device.owner == 0 || device.owner == static_cast<int64_t>(::getpid());
}

// Does a real read into a scratch buffer and reports the bytes it filled, so size and content
// follow the same rules. nullopt is handed on when tapsRead does not answer the address.
std::optional<OSStatus> tapsSize(World& world, AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 UInt32 qualifierSize, const void* qualifier, UInt32* outSize) {
    // The size is what a read with room enough fills.
    std::vector<unsigned char> room(static_cast<size_t>(world.playing.size() + world.taps.size() + 64) * 8);
    UInt32 bytes = static_cast<UInt32>(room.size());
    std::optional<OSStatus> status = tapsRead(world, object, address, qualifierSize, qualifier, &bytes, room.data());
    if (!status) return std::nullopt;
    if (*status != noErr) return status;
    // Reading the uid makes a new string that the reader owns. Only the size is wanted here, so it
    // is released or it would stay in the live count.
    if (object != kAudioObjectSystemObject && address.mSelector == kAudioTapPropertyUID) {
        CFStringRef made;
        std::memcpy(&made, room.data(), sizeof made);
        if (made != nullptr) CFRelease(made);
    }
    *outSize = bytes;
    return status;
}

// Looks at the object as the system, a process, a tap, an input stream and a device, in that
// order. A status means the question is settled here; nullopt leaves the address to the caller.
// *ioSize holds the room on entry and the bytes written on success.
std::optional<OSStatus> tapsRead(World& world, AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 UInt32 qualifierSize, const void* qualifier, UInt32* ioSize, void* outData) {
    auto put = [&](const void* value, UInt32 size) -> OSStatus {
        // A single value has to fit whole. Lists are treated differently below: they are cut to
        // the entries that fit, with noErr.
        if (*ioSize < size) return kAudioHardwareBadPropertySizeError;
        std::memcpy(outData, value, size);
        *ioSize = size;
        return noErr;
    };
    if (object == kAudioObjectSystemObject) {
        switch (address.mSelector) {
            case kAudioHardwarePropertyProcessObjectList: {
                std::vector<AudioObjectID> ids;
                for (const Playing& p : world.playing) ids.push_back(processObject(p.pid));
                // Whole ids only: room for 10 bytes and three ids gives two ids and a size of 8.
                const size_t fit = std::min<size_t>(ids.size(), *ioSize / sizeof(AudioObjectID));
                // With nothing to copy the pointers may be null, which memcpy does not allow even
                // for a length of zero.
                if (fit > 0) std::memcpy(outData, ids.data(), fit * sizeof(AudioObjectID));
                *ioSize = static_cast<UInt32>(fit * sizeof(AudioObjectID));
                return noErr;
            }
            case kAudioHardwarePropertyDefaultInputDevice: {
                const AudioObjectID id = world.defaultInput;
                return put(&id, sizeof id);
            }
            case kAudioHardwarePropertyTapList: {
                std::vector<AudioObjectID> ids;
                for (const Tap& tap : world.taps) {
                    // Private taps of other processes are left out of the list, in line with the
                    // bad object error they give below.
                    if (tapVisible(tap)) ids.push_back(tap.id);
                }
                const size_t fit = std::min<size_t>(ids.size(), *ioSize / sizeof(AudioObjectID));
                if (fit > 0) std::memcpy(outData, ids.data(), fit * sizeof(AudioObjectID));
                *ioSize = static_cast<UInt32>(fit * sizeof(AudioObjectID));
                return noErr;
            }
            case kAudioHardwarePropertyTranslatePIDToProcessObject: {
                if (qualifierSize != sizeof(SInt32) || qualifier == nullptr) return kAudioHardwareBadPropertySizeError;
                SInt32 pid;
                std::memcpy(&pid, qualifier, sizeof pid);
                // A pid that is not playing is no error: the answer is kAudioObjectUnknown with
                // noErr.
                AudioObjectID id = kAudioObjectUnknown;
                for (const Playing& p : world.playing) {
                    if (p.pid == pid) id = processObject(p.pid);
                }
                return put(&id, sizeof id);
            }
            default:
                return std::nullopt;
        }
    }
    if (const Playing* p = playingOf(world, object)) {
        if (address.mSelector == kAudioProcessPropertyPID) {
            const auto pid = static_cast<SInt32>(p->pid);
            return put(&pid, sizeof pid);
        }
        if (address.mSelector == kAudioProcessPropertyIsRunningOutput) {
            // An object exists here only for a process in the playing list, so the answer is 1.
            const UInt32 yes = 1;
            return put(&yes, sizeof yes);
        }
        return kAudioHardwareUnknownPropertyError;
    }
    if (Tap* tap = world.findTap(object)) {
        if (!tapVisible(*tap)) return kAudioHardwareBadObjectError;
        if (address.mSelector == kAudioTapPropertyFormat) {
            const AudioStreamBasicDescription format = floatFormat(tapRate(world), tap->mono ? 1 : 2);
            return put(&format, sizeof format);
        }
        if (address.mSelector != kAudioTapPropertyUID) return kAudioHardwareUnknownPropertyError;
        // Checked before the string is made: put would refuse it for lack of room, and nobody
        // would then release it.
        if (*ioSize < sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
        CFStringRef ref = newString(tap->uid);
        return put(&ref, sizeof ref);
    }
    // An input stream of a device: its format.
    if (world.find(object) == nullptr && object / kStreamsPerDevice != 0) {
        const Device* owner = world.find(object / kStreamsPerDevice);
        if (owner != nullptr && visible(*owner)) {
            const std::vector<UInt32> streams = inputStreams(world, *owner);
            // The id taken apart: 42003 is stream 3 of device 42. Numbers start at 1, so a
            // remainder of 0 names no stream. A device that really has the id goes first, which
            // the find above sees to.
            const AudioObjectID index = object % kStreamsPerDevice;
            if (index >= 1 && index <= streams.size()) {
                if (address.mScope != kAudioObjectPropertyScopeGlobal) return kAudioHardwareUnknownPropertyError;
                if (address.mSelector == kAudioStreamPropertyLatency) return put(&owner->inputStreamLatency, sizeof(UInt32));
                if (address.mSelector != kAudioStreamPropertyVirtualFormat) return kAudioHardwareUnknownPropertyError;
                const double rate = owner->tapUIDs.empty() ? owner->rate : tapRate(world);
                const AudioStreamBasicDescription format = floatFormat(rate, streams[index - 1]);
                return put(&format, sizeof format);
            }
        }
    }
    Device* device = world.find(object);
    if (device == nullptr || !visible(*device)) return std::nullopt;
    if (address.mSelector == kAudioDevicePropertyNominalSampleRate && address.mScope == kAudioObjectPropertyScopeGlobal) {
        // A tap's aggregate runs at its tap's rate.
        const Float64 rate = device->tapUIDs.empty() ? device->rate : tapRate(world);
        return put(&rate, sizeof rate);
    }
    if (address.mSelector == kAudioDevicePropertyDeviceIsAlive && address.mScope == kAudioObjectPropertyScopeGlobal) {
        // A new aggregate of taps alone is not alive until it is ready.
        const UInt32 alive = device->destroyedAtMs || !world.ready(*device, wallClockMs()) ? 0 : 1;
        return put(&alive, sizeof alive);
    }
    if (address.mSelector == kAudioDevicePropertyStreams && address.mScope == kAudioObjectPropertyScopeInput) {
        std::vector<AudioObjectID> ids;
        for (size_t i = 1; i <= inputStreams(world, *device).size(); ++i) {
            // Device 42 with two input streams gives 42001 and 42002, the ids taken apart above.
            // An aggregate that is not ready gives an empty list.
            ids.push_back(object * kStreamsPerDevice + static_cast<AudioObjectID>(i));
        }
        const size_t fit = std::min<size_t>(ids.size(), *ioSize / sizeof(AudioObjectID));
        if (fit > 0) std::memcpy(outData, ids.data(), fit * sizeof(AudioObjectID));
        *ioSize = static_cast<UInt32>(fit * sizeof(AudioObjectID));
        return noErr;
    }
    if (address.mSelector == kAudioDevicePropertyStreamConfiguration &&
        address.mScope == kAudioObjectPropertyScopeInput && !device->tapUIDs.empty()) {
        const std::vector<UInt32> streams = inputStreams(world, *device);
        // Without streams this is just the header up to mBuffers, so a reader needs less room than
        // sizeof(AudioBufferList).
        const UInt32 needed = static_cast<UInt32>(offsetof(AudioBufferList, mBuffers) + streams.size() * sizeof(AudioBuffer));
        if (*ioSize < needed) return kAudioHardwareBadPropertySizeError;
        auto* bytes = static_cast<unsigned char*>(outData);
        const auto count = static_cast<UInt32>(streams.size());
        std::memcpy(bytes + offsetof(AudioBufferList, mNumberBuffers), &count, sizeof count);
        for (size_t i = 0; i < streams.size(); ++i) {
            const AudioBuffer buffer = {streams[i], 0, nullptr};
            // Copied as bytes, so outData needs no particular alignment. The entries tell channel
            // counts alone and carry no data.
            std::memcpy(bytes + offsetof(AudioBufferList, mBuffers) + i * sizeof(AudioBuffer), &buffer, sizeof buffer);
        }
        *ioSize = needed;
        return noErr;
    }
    return std::nullopt;
}

// Takes two settings, the run loop of the system object and the nominal rate of a device; nullopt
// leaves others to the caller.
std::optional<OSStatus> tapsWrite(World& world, AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  UInt32 size, const void* data) {
    if (object == kAudioObjectSystemObject && address.mSelector == kAudioHardwarePropertyRunLoop) {
        if (size != sizeof(CFRunLoopRef)) return kAudioHardwareBadPropertySizeError;
        CFRunLoopRef loop;
        std::memcpy(&loop, data, sizeof loop);
        // A run loop of its own would be one this process never runs.
        runLoopCleared = loop == nullptr;
        return noErr;
    }
    Device* device = world.find(object);
    if (device == nullptr || !visible(*device) || address.mSelector != kAudioDevicePropertyNominalSampleRate) {
        return std::nullopt;
    }
    if (size != sizeof(Float64)) return kAudioHardwareBadPropertySizeError;
    Float64 rate;
    std::memcpy(&rate, data, sizeof rate);
    // Written as a negation so that NaN, for which both comparisons are false, is refused too.
    if (!(rate > 0 && rate <= 768000)) return kAudioHardwareIllegalOperationError;
    // A tap's aggregate runs at its tap's rate whatever it is asked.
    if (!device->tapUIDs.empty()) return noErr;
    const OSStatus status = commit([object, rate](World& w) {
        w.find(object)->rate = rate;
        w.find(object)->raw["rate"] = rate;
    });
    markAllDirty();
    return status;
}

// Must be called without halMutex held, as the joins below would otherwise wait for threads that
// wait for it. It ends with the registries empty and the flags reset, ready for another run.
void stopAllIO() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::recursive_mutex> lock(halMutex());
        for (auto& [id, proc] : procs()) {
            proc->running = false;
            // Moved out under the lock and joined after it is released, because an IO thread may
            // need a CallGuard to finish its pass.
            if (proc->thread.joinable()) threads.push_back(std::move(proc->thread));
        }
    }
    for (std::thread& t : threads) t.join();
    {
        std::lock_guard<std::mutex> lock(events.mutex);
        // Set under the mutex the thread waits with, so it cannot slip in between the thread's
        // look at `stop` and its wait.
        events.stop = true;
    }
    events.wake.notify_all();
    if (events.thread.joinable()) events.thread.join();
    {
        std::lock_guard<std::mutex> lock(readiness.mutex);
        readiness.stop = true;
    }
    readiness.wake.notify_all();
    if (readiness.thread.joinable()) readiness.thread.join();
    {
        std::lock_guard<std::mutex> lock(readiness.mutex);
        // Cleared once the thread has been joined. A joined thread is no longer joinable, so
        // awaitReadiness will start a new one.
        readiness.stop = false;
        readiness.pending.clear();
    }
    std::lock_guard<std::recursive_mutex> lock(halMutex());
    events.started = false;
    events.stop = false;
    // Left until the threads have ended, since each IO thread works on its IOProc through a raw
    // pointer.
    procs().clear();
    listeners().clear();
    deafTaps().clear();
    runLoopCleared = false;
}

}  // namespace simaudio::detail

using namespace simaudio::detail;

namespace {

Json tapLine(const char* op, AudioObjectID id, OSStatus status) {
    Json line = traceLine(op);
    line["id"] = id;
    line["status"] = status;
    return line;
}

// Needs a description that validDescription accepts. The key of the process list tells how it is
// meant: "included" with `mixdown`, "excluded" without.
Json described(const SimTapDescription& d) {
    std::vector<AudioObjectID> processes(d.processes, d.processes + d.processCount);
    return {{"private", d.isPrivate != 0}, {"channels", d.mono ? "mono" : "stereo"},
            {d.mixdown ? "included" : "excluded", processes}};
}

// A null process list is allowed only together with a count of 0.
bool validDescription(const SimTapDescription* d) { return d != nullptr && (d->processCount == 0 || d->processes != nullptr); }

// The id is looked up as a number and not followed as a pointer, so one that was destroyed or made
// up is simply not found. It must also belong to the device named.
IOProc* findProc(AudioObjectID device, AudioDeviceIOProcID id) {
    auto found = procs().find(reinterpret_cast<uintptr_t>(id));
    if (found == procs().end() || found->second->device != device) return nullptr;
    return found->second.get();
}

Json ioLine(const char* op, AudioObjectID device, OSStatus status) {
    Json line = traceLine(op);
    line["device"] = device;
    line["status"] = status;
    return line;
}

}  // namespace

extern "C" {

// As a Mac answers from its version alone, a world that is down, or that
// did not load, has taps: its calls answer 'stop'.
Boolean SimProcessTapsAvailable(void) {
    CallGuard guard;
    World* world = liveWorld();
    return world == nullptr || world->tapsAvailable;
}

OSStatus SimCreateProcessTap(const SimTapDescription* description, AudioObjectID* outTapID) {
    CallGuard guard;
    OSStatus status = noErr;
    AudioObjectID made = kAudioObjectUnknown;
    World* world = liveWorld();
    if (world == nullptr) status = kAudioHardwareNotRunningError;
    else if (!validDescription(description) || outTapID == nullptr) status = kAudio_ParamError;
    else if (!world->tapsAvailable) status = kAudioHardwareUnsupportedOperationError;
    else if (world->faults.tapCreate) status = *world->faults.tapCreate;
    else {
        // Starts at the world's next id and moves past those held by a device or a tap, as the two
        // share one range of ids.
        uint64_t id = world->nextID;
        while (id <= 0xFFFFFFFFu && (world->find(static_cast<AudioObjectID>(id)) || world->findTap(static_cast<AudioObjectID>(id)))) ++id;
        Tap tap;
        tap.id = static_cast<AudioObjectID>(id);
        // The uid is built from the id: tap 120 is "SimTap-120". Aggregates refer to the tap by
        // this text and not by its id.
        tap.uid = utf16FromUtf8("SimTap-" + std::to_string(id)).value();
        tap.isPrivate = description->isPrivate != 0;
        tap.mono = description->mono != 0;
        tap.mixdown = description->mixdown != 0;
        tap.processes.assign(description->processes, description->processes + description->processCount);
        // The owner decides who sees a private tap, and which taps a restart takes away.
        tap.owner = ::getpid();
        status = commit([&](World& w) {
            w.taps.push_back(tap);
            // Counted on in the same commit as the tap, so a failed save undoes both, and the id
            // is not handed out again after the tap is destroyed.
            w.nextID = id + 1;
        });
        if (status == noErr) made = tap.id;
    }
    // *outTapID is left as it was when the call fails. On success it is known not to be null, as
    // that was checked above.
    if (status == noErr) *outTapID = made;
    if (tracing()) {
        Json line = tapLine("tap-create", made, status);
        if (validDescription(description)) line["description"] = described(*description);
        trace(line);
    }
    return status;
}

OSStatus SimDestroyProcessTap(AudioObjectID tapID) {
    CallGuard guard;
    OSStatus status = noErr;
    World* world = liveWorld();
    Tap* tap = world != nullptr ? world->findTap(tapID) : nullptr;
    if (world == nullptr) status = kAudioHardwareNotRunningError;
    else if (world->faults.tapDestroy) status = *world->faults.tapDestroy;
    else if (tap == nullptr || !tapVisible(*tap)) status = kAudioHardwareBadObjectError;
    else {
        const std::u16string uid = tap->uid;
        // A tap still named by an aggregate cannot be destroyed, so the aggregate has to go first.
        // One whose destruction has begun no longer counts.
        const bool held = std::any_of(world->devices.begin(), world->devices.end(), [&](const Device& d) {
            return !d.destroyedAtMs && std::find(d.tapUIDs.begin(), d.tapUIDs.end(), uid) != d.tapUIDs.end();
        });
        if (held) status = kAudioHardwareIllegalOperationError;
        else {
            status = commit([tapID](World& w) {
                w.taps.erase(std::remove_if(w.taps.begin(), w.taps.end(), [tapID](const Tap& t) { return t.id == tapID; }),
                             w.taps.end());
            });
        }
    }
    if (tracing()) trace(tapLine("tap-destroy", tapID, status));
    return status;
}

OSStatus SimSetTapDescription(AudioObjectID tapID, const SimTapDescription* description) {
    CallGuard guard;
    OSStatus status = noErr;
    World* world = liveWorld();
    Tap* tap = world != nullptr ? world->findTap(tapID) : nullptr;
    if (world == nullptr) status = kAudioHardwareNotRunningError;
    else if (!validDescription(description)) status = kAudio_ParamError;
    else if (tap == nullptr || !tapVisible(*tap)) status = kAudioHardwareBadObjectError;
    else {
        // Channels, mode and process list are replaced; uid, owner and privacy stay as they were
        // made, whatever the description says of privacy.
        status = commit([&](World& w) {
            Tap* t = w.findTap(tapID);
            t->mono = description->mono != 0;
            t->mixdown = description->mixdown != 0;
            t->processes.assign(description->processes, description->processes + description->processCount);
        });
        // A running IO proc takes up the new description at its next refresh, without being
        // stopped.
        markAllDirty();
    }
    if (tracing()) {
        Json line = traceLine("set");
        line["object"] = tapID;
        line["selector"] = "tdsc";
        line["scope"] = "glob";
        line["element"] = 0;
        if (validDescription(description)) line["description"] = described(*description);
        line["status"] = status;
        trace(line);
    }
    return status;
}

UInt32 SimChildProcesses(SInt32 pid, SInt32* outPids, UInt32 capacity) {
    CallGuard guard;
    World* world = liveWorld();
    UInt32 count = 0;
    if (world == nullptr) return 0;
    for (const Playing& p : world->playing) {
        // Direct children only; a process listed as its own parent is left out.
        if (p.parent != pid || p.pid == pid) continue;
        if (outPids != nullptr && count < capacity) outPids[count] = static_cast<SInt32>(p.pid);
        // Counts on past `capacity`, so a result larger than `capacity` tells the caller how much
        // room to come back with. A null outPids merely counts.
        ++count;
    }
    return count;
}

UInt64 SimAudioClockNanos(void) { return audioNanos(); }

// The same clock and units as mHostTime in the IO time stamps, so the two can be compared.
UInt64 AudioGetCurrentHostTime(void) { return hostTicks(audioNanos()); }
// Has to agree with hostTicks and tickNanos: 24,000,000 ticks a second are 3 ticks to 125 ns.
Float64 AudioGetHostClockFrequency(void) { return 24e6; }
UInt64 AudioConvertHostTimeToNanos(UInt64 inHostTime) { return tickNanos(inHostTime); }
UInt64 AudioConvertNanosToHostTime(UInt64 inNanos) { return hostTicks(inNanos); }

OSStatus AudioObjectAddPropertyListener(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        AudioObjectPropertyListenerProc inListener, void* inClientData) {
    CallGuard guard;
    OSStatus status = noErr;
    World* world = liveWorld();
    if (world == nullptr) status = kAudioHardwareNotRunningError;
    else if (inAddress == nullptr || inListener == nullptr) status = kAudio_ParamError;
    else if (inObjectID != kAudioObjectSystemObject && world->find(inObjectID) == nullptr && world->findTap(inObjectID) == nullptr) {
        status = kAudioHardwareBadObjectError;
    }
    else {
        // Accepted whether or not the selector is one that ever changes. Nothing looks for an
        // equal registration already there.
        listeners().push_back({inObjectID, inAddress->mSelector, inListener, inClientData});
        const Device* device = world->find(inObjectID);
        // A device that is not ready will become alive without any change to the world, so no
        // event would tell of it; the readiness thread does.
        if (device != nullptr && inAddress->mSelector == kAudioDevicePropertyDeviceIsAlive &&
            !world->ready(*device, wallClockMs())) {
            awaitReadiness(inObjectID, *world->readyAtMs(*device));
        }
    }
    if (tracing()) {
        Json line = traceLine("listen");
        line["object"] = inObjectID;
        line["selector"] = inAddress != nullptr ? fourCharacters(inAddress->mSelector) : "";
        line["status"] = status;
        trace(line);
    }
    return status;
}

OSStatus AudioObjectRemovePropertyListener(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                           AudioObjectPropertyListenerProc inListener, void* inClientData) {
    CallGuard guard;
    if (inAddress == nullptr) return kAudio_ParamError;
    auto& all = listeners();
    const auto before = all.size();
    // Object, selector, function and client data must all agree. Equal registrations go together
    // in one call.
    all.erase(std::remove_if(all.begin(), all.end(), [&](const Listener& l) {
                  return l.object == inObjectID && l.selector == inAddress->mSelector && l.proc == inListener &&
                         l.data == inClientData;
              }),
              all.end());
    // Removing something that was not registered is an error.
    return all.size() < before ? OSStatus{noErr} : OSStatus{kAudioHardwareIllegalOperationError};
}

OSStatus AudioDeviceCreateIOProcID(AudioObjectID inDevice, AudioDeviceIOProc inProc, void* inClientData,
                                   AudioDeviceIOProcID* outIOProcID) {
    CallGuard guard;
    OSStatus status = noErr;
    World* world = liveWorld();
    Device* device = world != nullptr ? world->find(inDevice) : nullptr;
    if (world == nullptr) status = kAudioHardwareNotRunningError;
    else if (inProc == nullptr || outIOProcID == nullptr) status = kAudio_ParamError;
    else if (device == nullptr || !visible(*device) || device->destroyedAtMs) status = kAudioHardwareBadDeviceError;
    else {
        // Makes the record alone; the thread comes with AudioDeviceStart.
        auto io = std::make_unique<IOProc>();
        io->device = inDevice;
        io->proc = inProc;
        io->data = inClientData;
        const uintptr_t id = nextProcID++;
        procs().emplace(id, std::move(io));
        *outIOProcID = reinterpret_cast<AudioDeviceIOProcID>(id);
    }
    if (tracing()) trace(ioLine("io-create", inDevice, status));
    return status;
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID inDevice, AudioDeviceIOProcID inIOProcID) {
    CallGuard guard;
    IOProc* io = findProc(inDevice, inIOProcID);
    OSStatus status = noErr;
    // A running proc is refused as well, because its thread still uses the IOProc, so
    // AudioDeviceStop has to come first.
    if (io == nullptr) status = kAudioHardwareBadObjectError;
    else if (io->running) status = kAudioHardwareIllegalOperationError;
    if (status == noErr) procs().erase(reinterpret_cast<uintptr_t>(inIOProcID));
    if (tracing()) trace(ioLine("io-destroy", inDevice, status));
    return status;
}

OSStatus AudioDeviceStart(AudioObjectID inDevice, AudioDeviceIOProcID inProcID) {
    CallGuard guard;
    OSStatus status = noErr;
    World* world = liveWorld();
    IOProc* io = findProc(inDevice, inProcID);
    if (world == nullptr) status = kAudioHardwareNotRunningError;
    else if (io == nullptr) status = kAudioHardwareBadObjectError;
    else if (world->faults.ioStart) status = *world->faults.ioStart;
    else if (world->find(inDevice) == nullptr) status = kAudioHardwareBadDeviceError;
    else if (!world->ready(*world->find(inDevice), wallClockMs())) status = kAudioHardwareNotRunningError;
    else if (io->running && io->halted) {
        // The thread of a halted proc is still alive, so it is let go on instead of starting a
        // second one. Starting a proc that already runs changes nothing and returns noErr.
        io->restarted = true;
        io->halted = false;
    } else if (!io->running) {
        // The run's first start fixes the time its clicks and events count
        // from, before any IO thread reads it: one that read it unset placed
        // its clicks from the clock's zero, and again once its signal was
        // read afresh.
        if (!events.started) {
            events.started = true;
            events.startAudioNanos = audioNanos();
            events.thread = std::thread(eventLoop);
        }
        // Set before the thread is created, since ioLoop returns at once when it finds `running`
        // false.
        io->running = true;
        // The signal is a local of ioLoop, so a second start begins without one; a flag left false
        // by the last thread would keep it empty.
        io->dirty = true;
        io->thread = std::thread(ioLoop, io);
        // From now on this run holds the world's lock only for its calls.
        run().store.streaming();
    }
    if (tracing()) trace(ioLine("io-start", inDevice, status));
    return status;
}

OSStatus AudioDeviceStop(AudioObjectID inDevice, AudioDeviceIOProcID inProcID) {
    std::thread thread;
    IOProc* io = nullptr;
    OSStatus status = noErr;
    {
        CallGuard guard;
        io = findProc(inDevice, inProcID);
        if (io == nullptr) status = kAudioHardwareBadObjectError;
        else {
            // A proc that is not running passes through here too: there is no thread to join, and
            // the status is noErr.
            io->running = false;
            thread = std::move(io->thread);
        }
    }
    // Joined without the stand-in held: the IO thread may be waiting for it.
    if (thread.joinable()) thread.join();
    CallGuard guard;
    if (tracing()) {
        Json line = ioLine("io-stop", inDevice, status);
        // Read after the join, so the numbers are final. They add up over all starts of this proc,
        // as nothing sets them back.
        line["calls"] = io != nullptr ? io->calls.load() : 0;
        line["frames"] = io != nullptr ? io->frames.load() : 0;
        trace(line);
    }
    return status;
}

}  // extern "C"
