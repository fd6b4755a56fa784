// The PulseAudio backend's one connection to the server, which its system
// part (pulse_source.cpp) and its mic (pulse_mic.cpp) share, and nothing
// else: libpulse's threaded mainloop, its context, what the server's
// notifications said, and the bounded questions the main thread asks.
//
// libpulse runs every callback on the mainloop's own thread, and none of
// them blocks: they note what changed. The main thread holds the mainloop's
// lock around each call it makes (Locked), and waits for an answer only with
// a bound.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/capture/capture.h"
#include "app/capture/pulse_api.h"

// What the mainloop's callbacks note, for the main thread to read back.
enum : uint32_t {
    kNewsServer = 1u << 0,  // the server's settings: its default sink or source may be another
    kNewsInputs = 1u << 1,  // sink inputs came, went or changed
    kNewsLost = 1u << 2,    // the connection to the server is gone
    kNewsGone = 1u << 3,    // a record stream ended: its device is gone
    kNewsResumed = 1u << 4, // a record stream's device was suspended, and is resumed
};

struct PulseConnection {
    Shared* shared = nullptr;
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    std::atomic<uint32_t> news{0};     // the system part's
    std::atomic<uint32_t> micNews{0};  // the mic's
};

// The connection of the backend's source (pulse_source.cpp), which its mic
// shares.
struct Source;
PulseConnection& pulseConnectionOf(Source& source);

// A lock on the mainloop for as long as it lives.
struct Locked {
    explicit Locked(pa_threaded_mainloop* loop) : loop(loop) { LOOPWIRE_PULSE(pa_threaded_mainloop_lock)(loop); }
    ~Locked() { LOOPWIRE_PULSE(pa_threaded_mainloop_unlock)(loop); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    pa_threaded_mainloop* loop;
};

uint64_t monotonicNs();
std::string failed(int error);
void note(PulseConnection& connection, std::atomic<uint32_t>& news, uint32_t bits);

// The mainloop started, or none (loop stays nullptr).
void openConnection(PulseConnection& connection, Shared& shared);
// The context let go, the mainloop stopped and freed.
void closeConnection(PulseConnection& connection);
// With the lock held: a connection to the server, which is never started on
// the user's behalf, subscribed to its servers', sinks' and sink inputs'
// news; the server's error when there is none.
std::optional<int> connect(PulseConnection& connection);
void disconnect(PulseConnection& connection);
bool isReady(const PulseConnection& connection);

// Waits, the lock held, until `done` says so or the context fails, for a
// bounded time; whether it is done.
bool waitFor(PulseConnection& connection, const std::function<bool()>& done);
// The callback for an operation whose answer is only that it is done: it
// wakes the wait (`data` is the connection).
void onDone(pa_context* context, int success, void* data);
// Waits for an operation to end (cancelled when it does not); whether it did.
bool finish(PulseConnection& connection, pa_operation* operation);

struct ServerDefaults {
    std::string sink, source;
};
std::optional<ServerDefaults> serverDefaults(PulseConnection& connection);

// A sink or a source as the server describes it.
struct DeviceInfo {
    uint32_t index = PA_INVALID_INDEX;
    pa_sample_spec sampleFormat{};
    pa_channel_map map{};
    std::string monitor;             // a sink's monitor source
    pa_volume_t volume = PA_VOLUME_NORM;
    bool muted = false;
    pa_usec_t latency = 0;           // how far ahead of what it plays it has rendered
    bool suspended = false;
};
std::optional<DeviceInfo> sinkInfo(PulseConnection& connection, const std::string& name);
std::optional<DeviceInfo> sourceInfo(PulseConnection& connection, const std::string& name);
