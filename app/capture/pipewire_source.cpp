// capture's source on PipeWire, spoken natively (pipewire_api.h).
//
// With no pid option it records the default sink's monitor: one capture
// stream with stream.capture.sink, connected with no target, so that the
// session manager links it to the default sink and moves it when the
// default changes. A change of default is still a rebuild, on the new
// sink's rate and channels, so that the stream says it. With pids named the
// stream is linked by the tool itself: every Stream/Output/Audio node that
// plays into the default sink, and whose client's process the options let
// in, has its output ports linked to the stream's input ports, and PipeWire
// mixes them there; nodes are followed as they come and go. A virtual
// sink's own stream (a combine sink's) is the server's, and carries the mix
// of what plays into it: the streams that play into it stand in its place.
//
// The mic is a second capture stream, on the default source, in the same
// node.group as the system's: both run on one driver, in the same cycle,
// with the same pw_time.now. Each part is stamped by the graph's clock at
// the moment its sound was in the air: the system's later than the cycle
// by the delay that its stream reports (the sink still has to play it),
// the mic's earlier by its stream's (the source heard it before).
//
// The registry, the metadata and the streams' states are handled on the
// thread loop's thread; the streams' process callbacks run on PipeWire's
// real-time thread and only copy into the core's ring. The main thread
// holds the loop's lock around each call it makes, and waits with a bound.
#include <errno.h>
#include <time.h>

#include <pipewire/extensions/metadata.h>
#include <spa/param/audio/format-utils.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/capture/backend.h"
#include "app/capture/capture.h"
#include "app/capture/pipewire_api.h"
#include "app/capture/pids.h"
#include "app/capture/zero_tail.h"

struct PwSource;

namespace {

constexpr uint64_t kSecondNs = 1000000000;
constexpr uint32_t kFragmentMs = 20;  // the quantum asked for
// At most this much of exact zeros at the end of what the system's stream
// delivered is held back (zero_tail.h).
constexpr uint32_t kZeroTailMs = 200;
constexpr std::chrono::seconds kAnswerWithin{5};
// A cycle whose ticks and monotonic time disagree by more than this has a
// new driver: its ticks start afresh, and the monotonic time says the
// time that passed.
constexpr double kNewDriverNs = 20e6;

// What the loop's callbacks note, for the main thread to read back.
enum : uint32_t {
    kNewsLost = 1u << 0,      // the connection to the server is gone
    kNewsDefaults = 1u << 1,  // the default sink or source may be another
    kNewsGone = 1u << 2,      // the system's stream ended, or its sink went
    kNewsMicGone = 1u << 3,   // the mic's stream ended, or its source went
    kNewsSuspended = 1u << 4, // the sink being recorded was suspended: its monitor is mute from then on
};

uint64_t monotonicNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * kSecondNs + static_cast<uint64_t>(now.tv_nsec);
}

std::string failed(int error) { return "server failed (" + std::string(spa_strerror(error)) + ")"; }

const char* lookUp(const spa_dict* props, const char* key) { return props != nullptr ? spa_dict_lookup(props, key) : nullptr; }

uint32_t idIn(const spa_dict* props, const char* key) {
    const char* text = lookUp(props, key);
    return text != nullptr ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : SPA_ID_INVALID;
}

// A node, a port, a link and a client as the registry last gave them.
struct NodeInfo {
    std::string name, mediaClass, position;
    std::string linkGroup;  // node.link-group: a virtual sink's and its own streams'
    bool described = false;  // its info's properties came: until then it is not linked
    uint32_t client = SPA_ID_INVALID;
    uint32_t rate = 0, channels = 0;
    pw_node_state state = PW_NODE_STATE_SUSPENDED;
};
struct PortInfo {
    uint32_t node = SPA_ID_INVALID;
    bool output = false, monitor = false;
    std::string channel;
};
struct LinkInfo {
    uint32_t outNode = SPA_ID_INVALID, outPort = SPA_ID_INVALID, inNode = SPA_ID_INVALID, inPort = SPA_ID_INVALID;
};
// A client or a device node, bound for the properties that its info has and
// the registry's do not: a client's pid (application.process.id, else
// pipewire.sec.pid), a sink's or a source's format.
struct Bound {
    PwSource* source = nullptr;
    uint32_t id = SPA_ID_INVALID;
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    pid_t pid = 0;  // 0: not known yet
};

// One capture stream: the system's or the mic's.
struct Recording {
    PwSource* source = nullptr;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    Part* part = nullptr;
    uint32_t generation = 0;
    uint32_t rate = 0, channels = 0;
    bool mic = false;  // the mic's: its sound came before the cycle, not after
    uint32_t gone = 0;  // the news its end is
    std::atomic<bool> connected{false};
    std::atomic<bool> failed{false};
    std::atomic<bool> mute{false};  // what it is handed now is no sound: not delivered, a gap once it is rebuilt
    // The real-time thread's: cycles of exact zeros a rebuilt stream may
    // still hold back. A stream linked to a sink that has just resumed is
    // handed a cycle of zeros before the players' sound; that is part of
    // the outage's gap, not sound.
    int leadingZeros = 0;
    // The real-time thread's while it streams: the zeros at the end of what
    // it delivered, held back (the system's only).
    ZeroTail zeroTail;
    // The real-time thread's: the stream's frame count, by the graph's clock.
    bool clockAny = false;
    int64_t lastNow = 0;
    uint64_t lastTicks = 0;
    double sample = 0;
};

}  // namespace

struct PwSource : Source {
    Shared* shared = nullptr;
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    spa_hook coreListener{};
    pw_registry* registry = nullptr;
    spa_hook registryListener{};
    pw_proxy* metadata = nullptr;
    spa_hook metadataListener{};
    int syncSeq = 0, doneSeq = -1;
    std::atomic<uint32_t> news{0};
    std::atomic<uint32_t> micNews{0};
    std::string defaultSink, defaultSource;  // node names, from the metadata
    std::string configuredSink, configuredSource;  // the user's choice, which the session manager follows
    std::map<uint32_t, NodeInfo> nodes;
    std::map<uint32_t, PortInfo> ports;
    std::map<uint32_t, LinkInfo> links;
    // Clients, for their pids; devices and playback streams, for their
    // formats and states.
    std::map<uint32_t, std::unique_ptr<Bound>> clients, boundNodes;
    // The system's build.
    uint32_t generation = 0;
    bool built = false, perInput = false;
    bool rebuildAsked = false;  // by the source's own news: the zeros it held are time lost
    std::string sinkName;
    uint32_t sinkNode = SPA_ID_INVALID;
    std::unique_ptr<Recording> system;
    std::map<std::pair<uint32_t, uint32_t>, pw_proxy*> made;  // our links, by output and input port
    std::string group;  // the node.group of the system's and the mic's streams
};

namespace {

void note(PwSource& source, uint32_t bits) {
    source.news.fetch_or(bits);
    if (source.shared->wake[1] >= 0) wakeMain(*source.shared);
}

// Waits, the lock held, until `done` says so, the connection fails, or the
// bound passes; whether it is done.
template <typename Done>
bool waitFor(PwSource& source, Done done) {
    const auto until = std::chrono::steady_clock::now() + kAnswerWithin;
    while (!done()) {
        if ((source.news.load() & kNewsLost) != 0 || std::chrono::steady_clock::now() >= until) return false;
        LOOPWIRE_PW(pw_thread_loop_timed_wait)(source.loop, 1);
    }
    return true;
}

// Everything the server had to say before now has been said.
bool roundTrip(PwSource& source) {
    const int seq = pw_core_sync(source.core, PW_ID_CORE, source.syncSeq);
    source.syncSeq = seq;
    return waitFor(source, [&] { return source.doneSeq == seq; });
}

void onCoreDone(void* data, uint32_t id, int seq) {
    auto* source = static_cast<PwSource*>(data);
    if (id == PW_ID_CORE) source->doneSeq = seq;
    LOOPWIRE_PW(pw_thread_loop_signal)(source->loop, false);
}

// An error on the core is the connection's end: -EPIPE when the server
// hangs up, -ECONNRESET when it died with our messages unread, and the
// like. Every one of them makes the next build connect afresh.
void onCoreError(void* data, uint32_t id, int, int res, const char*) {
    auto* source = static_cast<PwSource*>(data);
    if (id == PW_ID_CORE && res < 0) note(*source, kNewsLost);
    LOOPWIRE_PW(pw_thread_loop_signal)(source->loop, false);
}

const pw_core_events kCoreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.done = onCoreDone;
    events.error = onCoreError;
    return events;
}();

// The "name" of a default's JSON value, {"name":"fast"}.
std::string nameIn(const char* json) {
    if (json == nullptr) return "";
    const char* key = std::strstr(json, "\"name\"");
    if (key == nullptr) return "";
    const char* open = std::strchr(key + 6, '"');
    if (open == nullptr) return "";
    const char* close = std::strchr(open + 1, '"');
    return close != nullptr ? std::string(open + 1, close) : "";
}

int onMetadataProperty(void* data, uint32_t subject, const char* key, const char*, const char* value) {
    auto* source = static_cast<PwSource*>(data);
    if (subject != PW_ID_CORE) return 0;
    if (key == nullptr || std::strcmp(key, "default.audio.sink") == 0) source->defaultSink = nameIn(value);
    if (key == nullptr || std::strcmp(key, "default.audio.source") == 0) source->defaultSource = nameIn(value);
    if (key == nullptr || std::strcmp(key, "default.configured.audio.sink") == 0) source->configuredSink = nameIn(value);
    if (key == nullptr || std::strcmp(key, "default.configured.audio.source") == 0) source->configuredSource = nameIn(value);
    if (key == nullptr || std::strncmp(key, "default.audio.", 14) == 0 || std::strncmp(key, "default.configured.audio.", 25) == 0) {
        source->micNews.fetch_or(kNewsDefaults);
        note(*source, kNewsDefaults);
    }
    return 0;
}

const pw_metadata_events kMetadataEvents = [] {
    pw_metadata_events events{};
    events.version = PW_VERSION_METADATA_EVENTS;
    events.property = onMetadataProperty;
    return events;
}();

void onClientInfo(void* data, const pw_client_info* info) {
    auto* client = static_cast<Bound*>(data);
    const char* pid = lookUp(info->props, PW_KEY_APP_PROCESS_ID);
    if (pid == nullptr) pid = lookUp(info->props, PW_KEY_SEC_PID);
    if (pid != nullptr) client->pid = static_cast<pid_t>(std::strtol(pid, nullptr, 10));
}

const pw_client_events kClientEvents = [] {
    pw_client_events events{};
    events.version = PW_VERSION_CLIENT_EVENTS;
    events.info = onClientInfo;
    return events;
}();

void relink(PwSource& source);

void onNodeInfo(void* data, const pw_node_info* info) {
    auto* bound = static_cast<Bound*>(data);
    PwSource& source = *bound->source;
    auto node = source.nodes.find(bound->id);
    if (node == source.nodes.end()) return;
    if ((info->change_mask & PW_NODE_CHANGE_MASK_STATE) != 0) {
        // A suspend that comes while the sink is recorded leaves the link
        // to its monitor handing over silence, after it resumes too.
        if (info->state == PW_NODE_STATE_SUSPENDED && node->second.state != PW_NODE_STATE_SUSPENDED && source.built &&
            bound->id == source.sinkNode) {
            if (source.system) source.system->mute = true;
            note(source, kNewsSuspended);
        }
        node->second.state = info->state;
    }
    // The properties come only where the change says so.
    if ((info->change_mask & PW_NODE_CHANGE_MASK_PROPS) == 0 || info->props == nullptr) return;
    if (idIn(info->props, PW_KEY_AUDIO_RATE) != SPA_ID_INVALID) node->second.rate = idIn(info->props, PW_KEY_AUDIO_RATE);
    if (idIn(info->props, PW_KEY_AUDIO_CHANNELS) != SPA_ID_INVALID) node->second.channels = idIn(info->props, PW_KEY_AUDIO_CHANNELS);
    if (const char* position = lookUp(info->props, SPA_KEY_AUDIO_POSITION)) node->second.position = position;
    const char* group = lookUp(info->props, PW_KEY_NODE_LINK_GROUP);
    const std::string linkGroup = group != nullptr ? group : "";
    if (!node->second.described || node->second.linkGroup != linkGroup) {
        node->second.described = true;
        node->second.linkGroup = linkGroup;
        relink(source);
    }
}

const pw_node_events kNodeEvents = [] {
    pw_node_events events{};
    events.version = PW_VERSION_NODE_EVENTS;
    events.info = onNodeInfo;
    return events;
}();

// Binds an object for its info.
std::unique_ptr<Bound> bind(PwSource& source, uint32_t id, const char* type, uint32_t version) {
    auto bound = std::make_unique<Bound>();
    bound->source = &source;
    bound->id = id;
    bound->proxy = static_cast<pw_proxy*>(pw_registry_bind(source.registry, id, type, version, 0));
    return bound;
}

void onGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
    auto* source = static_cast<PwSource*>(data);
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
        NodeInfo node;
        const char* name = lookUp(props, PW_KEY_NODE_NAME);
        const char* mediaClass = lookUp(props, PW_KEY_MEDIA_CLASS);
        node.name = name != nullptr ? name : "";
        node.mediaClass = mediaClass != nullptr ? mediaClass : "";
        node.client = idIn(props, PW_KEY_CLIENT_ID);
        source->nodes[id] = node;
        if (node.mediaClass == "Audio/Sink" || node.mediaClass == "Audio/Source" || node.mediaClass == "Audio/Duplex" ||
            node.mediaClass == "Stream/Output/Audio") {
            std::unique_ptr<Bound> bound = bind(*source, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE);
            if (bound->proxy != nullptr) {
                pw_node_add_listener(reinterpret_cast<pw_node*>(bound->proxy), &bound->listener, &kNodeEvents, bound.get());
            }
            source->boundNodes[id] = std::move(bound);
        }
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
        PortInfo port;
        port.node = idIn(props, PW_KEY_NODE_ID);
        const char* direction = lookUp(props, PW_KEY_PORT_DIRECTION);
        const char* monitor = lookUp(props, PW_KEY_PORT_MONITOR);
        const char* channel = lookUp(props, PW_KEY_AUDIO_CHANNEL);
        port.output = direction != nullptr && std::strcmp(direction, "out") == 0;
        port.monitor = monitor != nullptr && std::strcmp(monitor, "true") == 0;
        port.channel = channel != nullptr ? channel : "";
        source->ports[id] = port;
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
        LinkInfo link;
        link.outNode = idIn(props, PW_KEY_LINK_OUTPUT_NODE);
        link.outPort = idIn(props, PW_KEY_LINK_OUTPUT_PORT);
        link.inNode = idIn(props, PW_KEY_LINK_INPUT_NODE);
        link.inPort = idIn(props, PW_KEY_LINK_INPUT_PORT);
        source->links[id] = link;
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
        std::unique_ptr<Bound> client = bind(*source, id, PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT);
        if (client->proxy != nullptr) {
            pw_client_add_listener(reinterpret_cast<pw_client*>(client->proxy), &client->listener, &kClientEvents, client.get());
        }
        source->clients[id] = std::move(client);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0 && source->metadata == nullptr) {
        const char* name = lookUp(props, PW_KEY_METADATA_NAME);
        if (name == nullptr || std::strcmp(name, "default") != 0) return;
        source->metadata = static_cast<pw_proxy*>(pw_registry_bind(source->registry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
        if (source->metadata != nullptr) {
            pw_metadata_add_listener(reinterpret_cast<pw_metadata*>(source->metadata), &source->metadataListener, &kMetadataEvents, source);
        }
        return;
    } else {
        return;
    }
    relink(*source);
}

void unbind(Bound& bound) {
    if (bound.proxy == nullptr) return;
    spa_hook_remove(&bound.listener);
    LOOPWIRE_PW(pw_proxy_destroy)(bound.proxy);
    bound.proxy = nullptr;
}

void onGlobalRemove(void* data, uint32_t id) {
    auto* source = static_cast<PwSource*>(data);
    if (id == source->sinkNode && source->built) note(*source, kNewsGone);
    // A link into the whole sink's stream that goes: the session manager
    // moves it to another sink (a switch of default), and hands it zeros
    // around the move. Nothing more of it is sound: its rebuild's gap, or
    // the stall watch's, says the time.
    auto link = source->links.find(id);
    if (link != source->links.end() && source->system && !source->perInput && source->system->stream != nullptr &&
        link->second.inNode == LOOPWIRE_PW(pw_stream_get_node_id)(source->system->stream)) {
        source->system->mute = true;
    }
    source->nodes.erase(id);
    source->ports.erase(id);
    source->links.erase(id);
    for (auto* bound : {&source->clients, &source->boundNodes}) {
        auto found = bound->find(id);
        if (found == bound->end()) continue;
        unbind(*found->second);
        bound->erase(found);
    }
    relink(*source);
}

const pw_registry_events kRegistryEvents = [] {
    pw_registry_events events{};
    events.version = PW_VERSION_REGISTRY_EVENTS;
    events.global = onGlobal;
    events.global_remove = onGlobalRemove;
    return events;
}();

// --- the streams -----------------------------------------------------------

// The stream's frame count at this cycle, from the graph's ticks; a new
// driver's ticks start afresh, and there the monotonic clock says how much
// time passed.
uint64_t cycleSample(Recording& recording, const pw_time& time) {
    if (!recording.clockAny) {
        recording.clockAny = true;
    } else {
        const double tickNs = time.rate.denom != 0 ? static_cast<double>(time.ticks - recording.lastTicks) * 1e9 *
                                                         time.rate.num / time.rate.denom
                                                   : 0;
        const double nowNs = static_cast<double>(time.now - recording.lastNow);
        const double elapsed = std::fabs(tickNs - nowNs) < kNewDriverNs ? tickNs : nowNs;
        recording.sample += std::max(0.0, elapsed) * recording.rate / 1e9;
    }
    recording.lastTicks = time.ticks;
    recording.lastNow = time.now;
    return static_cast<uint64_t>(std::llround(recording.sample));
}

// The stream's time now: pw_stream_get_time_n where the library has it,
// with the resampler's own delay; else pw_stream_get_time, without it.
bool timeNow(pw_stream* stream, pw_time& time) {
    time = pw_time{};
    if (LOOPWIRE_PW(pw_stream_get_time_n) != nullptr) return LOOPWIRE_PW(pw_stream_get_time_n)(stream, &time, sizeof time) == 0;
    return LOOPWIRE_PW(pw_stream_get_time)(stream, &time) == 0;
}

// Whether a rebuilt stream's cycle is zeros it holds back: only while it
// has never delivered, for at most `leadingZeros` cycles.
bool heldBack(Recording& recording, pw_buffer* const* buffers, size_t count) {
    if (recording.leadingZeros <= 0) return false;
    --recording.leadingZeros;
    for (size_t i = 0; i < count; ++i) {
        const spa_data& plane = buffers[i]->buffer->datas[0];
        if (plane.data == nullptr || plane.chunk == nullptr) continue;
        const auto* samples = SPA_PTROFF(plane.data, plane.chunk->offset, const float);
        const size_t n = plane.chunk->size / sizeof(float);
        if (std::any_of(samples, samples + n, [](float v) { return v != 0.0f; })) {
            recording.leadingZeros = 0;
            return false;
        }
    }
    return true;
}

// A cycle's buffers, copied into the part's ring, stamped by the graph's
// clock: the last one's first frame is the cycle's, at pw_time.now, which
// for the system's sound is then still to be played for the delay its
// stream reports, and for the mic's was heard that delay before.
void onProcess(void* data) {
    auto* recording = static_cast<Recording*>(data);
    PwSource& source = *recording->source;
    pw_time time{};
    const bool timed = timeNow(recording->stream, time) && time.now != 0;
    if (!timed) {
        time.now = static_cast<int64_t>(monotonicNs());
        time.rate = SPA_FRACTION(1, recording->rate);
    }
    pw_buffer* buffers[8];
    size_t count = 0;
    while (count < 8) {
        pw_buffer* buffer = LOOPWIRE_PW(pw_stream_dequeue_buffer)(recording->stream);
        if (buffer == nullptr) break;
        buffers[count++] = buffer;
    }
    if (count == 0) return;
    if (recording->mute.load(std::memory_order_relaxed) || heldBack(*recording, buffers, count)) {
        for (size_t i = 0; i < count; ++i) LOOPWIRE_PW(pw_stream_queue_buffer)(recording->stream, buffers[i]);
        return;
    }
    const uint32_t channels = recording->channels, rate = recording->rate;
    size_t frames[8];
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        const spa_data& plane = buffers[i]->buffer->datas[0];
        frames[i] = plane.data != nullptr && plane.chunk != nullptr ? plane.chunk->size / (sizeof(float) * channels) : 0;
        total += frames[i];
    }
    const uint64_t cycle = timed ? cycleSample(*recording, time) : static_cast<uint64_t>(std::llround(recording->sample));
    if (!timed) recording->sample += static_cast<double>(total);
    const int64_t delayNs = time.rate.denom != 0 ? time.delay * static_cast<int64_t>(kSecondNs) * time.rate.num / time.rate.denom : 0;
    const int64_t bufferedNs = static_cast<int64_t>(time.buffered * kSecondNs / std::max(rate, 1u));
    if (recording->mic) source.shared->micDelayFrames.store(static_cast<uint64_t>(std::max<int64_t>(0, delayNs)) * rate / kSecondNs, std::memory_order_relaxed);
    const int64_t cycleNs = time.now + (recording->mic ? -delayNs : delayNs) - bufferedNs;
    // The buffers before the last are the cycles before it.
    uint64_t at = cycle + frames[count - 1] >= total ? cycle + frames[count - 1] - total : 0;
    for (size_t i = 0; i < count; ++i) {
        const spa_data& plane = buffers[i]->buffer->datas[0];
        if (frames[i] > 0) {
            const float* samples = SPA_PTROFF(plane.data, plane.chunk->offset, const float);
            const int64_t offsetNs = (static_cast<int64_t>(at) - static_cast<int64_t>(cycle)) * static_cast<int64_t>(kSecondNs) / rate;
            const int64_t hostNs = std::max<int64_t>(0, cycleNs + offsetNs);
            handOnHoldingZeros(recording->zeroTail, samples, frames[i], static_cast<uint64_t>(hostNs), at);
        }
        at += frames[i];
        LOOPWIRE_PW(pw_stream_queue_buffer)(recording->stream, buffers[i]);
    }
}

void onStreamState(void* data, pw_stream_state old, pw_stream_state state, const char*) {
    auto* recording = static_cast<Recording*>(data);
    PwSource& source = *recording->source;
    if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) recording->connected = true;
    const bool ended = state == PW_STREAM_STATE_ERROR || (state == PW_STREAM_STATE_UNCONNECTED && old != PW_STREAM_STATE_UNCONNECTED);
    if (ended) {
        recording->failed = true;
        if (recording->mic) source.micNews.fetch_or(kNewsMicGone);
        note(source, recording->mic ? 0 : recording->gone);
    }
    if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) relink(source);
    LOOPWIRE_PW(pw_thread_loop_signal)(source.loop, false);
}

const pw_stream_events kStreamEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = onStreamState;
    events.process = onProcess;
    return events;
}();

uint32_t channelId(const std::string& name) {
    static const std::pair<const char*, uint32_t> known[] = {
        {"MONO", SPA_AUDIO_CHANNEL_MONO}, {"FL", SPA_AUDIO_CHANNEL_FL},   {"FR", SPA_AUDIO_CHANNEL_FR},
        {"FC", SPA_AUDIO_CHANNEL_FC},     {"LFE", SPA_AUDIO_CHANNEL_LFE}, {"SL", SPA_AUDIO_CHANNEL_SL},
        {"SR", SPA_AUDIO_CHANNEL_SR},     {"RL", SPA_AUDIO_CHANNEL_RL},   {"RR", SPA_AUDIO_CHANNEL_RR},
        {"RC", SPA_AUDIO_CHANNEL_RC},     {"FLC", SPA_AUDIO_CHANNEL_FLC}, {"FRC", SPA_AUDIO_CHANNEL_FRC},
    };
    for (const auto& [each, id] : known) {
        if (name == each) return id;
    }
    return SPA_AUDIO_CHANNEL_UNKNOWN;
}

// The positions of "[ FL FR ]" or "FL,FR", for `channels` channels.
void positionsOf(const std::string& text, uint32_t channels, uint32_t* positions) {
    std::vector<uint32_t> named;
    std::string word;
    for (char c : text + " ") {
        if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
            word += c;
        } else if (!word.empty()) {
            named.push_back(channelId(word));
            word.clear();
        }
    }
    const bool usable = named.size() == channels &&
                        std::none_of(named.begin(), named.end(), [](uint32_t id) { return id == SPA_AUDIO_CHANNEL_UNKNOWN; });
    for (uint32_t c = 0; c < channels; ++c) {
        uint32_t fallback = SPA_AUDIO_CHANNEL_AUX0 + c;
        if (channels == 1) fallback = SPA_AUDIO_CHANNEL_MONO;
        if (channels == 2) fallback = c == 0 ? SPA_AUDIO_CHANNEL_FL : SPA_AUDIO_CHANNEL_FR;
        positions[c] = usable ? named[c] : fallback;
    }
}

void endRecording(Recording& recording) {
    if (recording.stream == nullptr) return;
    LOOPWIRE_PW(pw_stream_disconnect)(recording.stream);
    spa_hook_remove(&recording.listener);
    LOOPWIRE_PW(pw_stream_destroy)(recording.stream);
    recording.stream = nullptr;
}

// A capture stream in float32 at the rate and channels given, `props` its
// properties; the server's error when it cannot be made. It is connected,
// and for autoconnect left to the session manager to link.
std::optional<std::string> startRecording(PwSource& source, Recording& recording, pw_properties* props, const std::string& position,
                                          bool autoconnect) {
    char fragment[32];
    std::snprintf(fragment, sizeof fragment, "%u/%u", kFragmentMs * recording.rate / 1000, recording.rate);
    LOOPWIRE_PW(pw_properties_set)(props, PW_KEY_MEDIA_TYPE, "Audio");
    LOOPWIRE_PW(pw_properties_set)(props, PW_KEY_MEDIA_CATEGORY, "Capture");
    LOOPWIRE_PW(pw_properties_set)(props, PW_KEY_NODE_LATENCY, fragment);
    LOOPWIRE_PW(pw_properties_set)(props, PW_KEY_NODE_GROUP, source.group.c_str());
    recording.stream = LOOPWIRE_PW(pw_stream_new)(source.core, "loopwire capture", props);
    if (recording.stream == nullptr) return failed(-errno);
    LOOPWIRE_PW(pw_stream_add_listener)(recording.stream, &recording.listener, &kStreamEvents, &recording);
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = recording.rate;
    info.channels = recording.channels;
    positionsOf(position, recording.channels, info.position);
    uint8_t bytes[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(bytes, sizeof bytes);
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    const auto flags = static_cast<pw_stream_flags>((autoconnect ? PW_STREAM_FLAG_AUTOCONNECT : 0) | PW_STREAM_FLAG_MAP_BUFFERS |
                                                    PW_STREAM_FLAG_RT_PROCESS);
    const int result = LOOPWIRE_PW(pw_stream_connect)(recording.stream, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1);
    if (result < 0) {
        endRecording(recording);
        return failed(result);
    }
    if (!waitFor(source, [&] { return recording.connected.load() || recording.failed.load(); })) {
        // A server that does not answer in time is not trusted again: the
        // next build connects afresh.
        endRecording(recording);
        source.news.fetch_or(kNewsLost);
        return failed(-ETIMEDOUT);
    }
    if (recording.failed) {
        endRecording(recording);
        return failed(-EIO);
    }
    return std::nullopt;
}

// --- leaving out by pid ----------------------------------------------------

// The process of a node's client; 0 where it is not known.
pid_t pidOf(const PwSource& source, const NodeInfo& node) {
    auto client = source.clients.find(node.client);
    return client != source.clients.end() ? client->second->pid : 0;
}

bool isPlayback(const PwSource& source, uint32_t id) {
    auto node = source.nodes.find(id);
    return node != source.nodes.end() && node->second.mediaClass == "Stream/Output/Audio";
}

// The virtual sink whose own stream `id` is (it shares the sink's
// node.link-group: a combine sink's, a filter's), where only playback
// streams play into that sink; none for any other node.
std::optional<uint32_t> lookedThrough(const PwSource& source, uint32_t id) {
    const std::string& group = source.nodes.at(id).linkGroup;
    if (group.empty()) return std::nullopt;
    auto owner = std::find_if(source.nodes.begin(), source.nodes.end(), [&](const auto& other) {
        return other.second.linkGroup == group && other.second.mediaClass == "Audio/Sink";
    });
    if (owner == source.nodes.end()) return std::nullopt;
    for (const auto& [linkId, link] : source.links) {
        if (link.inNode == owner->first && !isPlayback(source, link.outNode)) return std::nullopt;
    }
    return owner->first;
}

// The playback streams whose sound reaches `sink`: those linked to it,
// and, in place of a virtual sink's own stream into it, the streams that
// play into that virtual sink, which its stream mixes.
std::set<uint32_t> playersOf(const PwSource& source, uint32_t sink) {
    std::set<uint32_t> players, seen;
    std::vector<uint32_t> sinks = {sink};
    while (!sinks.empty()) {
        const uint32_t into = sinks.back();
        sinks.pop_back();
        if (!seen.insert(into).second) continue;
        for (const auto& [id, link] : source.links) {
            if (link.inNode != into || !isPlayback(source, link.outNode)) continue;
            if (std::optional<uint32_t> virtualSink = lookedThrough(source, link.outNode)) sinks.push_back(*virtualSink);
            else players.insert(link.outNode);
        }
    }
    return players;
}

// Links the output ports of every stream that plays into the default sink,
// and that the options let in, to the capture stream's inputs, channel by
// channel (a mono stream to every input), and takes away the links made for
// any other. PipeWire mixes what comes into one port.
void relink(PwSource& source) {
    if (!source.perInput || !source.built || !source.system || source.system->stream == nullptr) return;
    const uint32_t self = LOOPWIRE_PW(pw_stream_get_node_id)(source.system->stream);
    if (self == SPA_ID_INVALID) return;
    std::vector<std::pair<uint32_t, std::string>> inputs;  // our ports, and their channels
    for (const auto& [id, port] : source.ports) {
        if (port.node == self && !port.output) inputs.emplace_back(id, port.channel);
    }
    const std::vector<pid_t> trees = excludedTrees(source.shared->options);
    std::set<std::pair<uint32_t, uint32_t>> wanted;
    for (uint32_t nodeId : playersOf(source, source.sinkNode)) {
        auto node = source.nodes.find(nodeId);
        // One whose properties have not come may be a virtual sink's own.
        if (nodeId == self || !node->second.described) continue;
        if (!letIn(source.shared->options, pidOf(source, node->second), trees)) continue;
        std::vector<std::pair<uint32_t, std::string>> outputs;
        for (const auto& [id, port] : source.ports) {
            if (port.node == nodeId && port.output && !port.monitor) outputs.emplace_back(id, port.channel);
        }
        for (size_t o = 0; o < outputs.size(); ++o) {
            bool any = false;
            for (const auto& [in, channel] : inputs) {
                if (outputs[o].second == channel || outputs.size() == 1) {
                    wanted.insert({outputs[o].first, in});
                    any = true;
                }
            }
            if (!any && !inputs.empty()) wanted.insert({outputs[o].first, inputs[o % inputs.size()].first});
        }
    }
    for (auto it = source.made.begin(); it != source.made.end();) {
        if (wanted.count(it->first) != 0) {
            ++it;
            continue;
        }
        LOOPWIRE_PW(pw_proxy_destroy)(it->second);
        it = source.made.erase(it);
    }
    for (const auto& pair : wanted) {
        if (source.made.count(pair) != 0) continue;
        pw_properties* props = LOOPWIRE_PW(pw_properties_new)(nullptr, nullptr);
        const std::string out = std::to_string(pair.first), in = std::to_string(pair.second);
        LOOPWIRE_PW(pw_properties_set)(props, PW_KEY_LINK_OUTPUT_PORT, out.c_str());
        LOOPWIRE_PW(pw_properties_set)(props, PW_KEY_LINK_INPUT_PORT, in.c_str());
        LOOPWIRE_PW(pw_properties_set)(props, PW_KEY_OBJECT_LINGER, "false");
        auto* link = static_cast<pw_proxy*>(
            pw_core_create_object(source.core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
        LOOPWIRE_PW(pw_properties_free)(props);
        if (link != nullptr) source.made[pair] = link;
    }
}

void unlinkAll(PwSource& source) {
    for (auto& [pair, link] : source.made) LOOPWIRE_PW(pw_proxy_destroy)(link);
    source.made.clear();
}

// --- the connection --------------------------------------------------------

void disconnect(PwSource& source) {
    unlinkAll(source);
    for (auto* bound : {&source.clients, &source.boundNodes}) {
        for (auto& [id, each] : *bound) unbind(*each);
        bound->clear();
    }
    if (source.metadata != nullptr) {
        spa_hook_remove(&source.metadataListener);
        LOOPWIRE_PW(pw_proxy_destroy)(source.metadata);
        source.metadata = nullptr;
    }
    if (source.registry != nullptr) {
        spa_hook_remove(&source.registryListener);
        LOOPWIRE_PW(pw_proxy_destroy)(reinterpret_cast<pw_proxy*>(source.registry));
        source.registry = nullptr;
    }
    if (source.core != nullptr) {
        spa_hook_remove(&source.coreListener);
        LOOPWIRE_PW(pw_core_disconnect)(source.core);
        source.core = nullptr;
    }
    source.nodes.clear();
    source.ports.clear();
    source.links.clear();
    source.defaultSink.clear();
    source.defaultSource.clear();
    source.configuredSink.clear();
    source.configuredSource.clear();
}

// A connection to the server, its registry and its defaults read; the
// server's error when there is none. A server is never started on the
// user's behalf.
std::optional<std::string> connect(PwSource& source) {
    if (source.core != nullptr && (source.news.load() & kNewsLost) == 0) return std::nullopt;
    disconnect(source);
    source.news.fetch_and(~kNewsLost);
    if (source.context == nullptr) return failed(-ENOMEM);
    source.core = LOOPWIRE_PW(pw_context_connect)(source.context, nullptr, 0);
    if (source.core == nullptr) return failed(-errno);
    pw_core_add_listener(source.core, &source.coreListener, &kCoreEvents, &source);
    source.registry = pw_core_get_registry(source.core, PW_VERSION_REGISTRY, 0);
    if (source.registry == nullptr) {
        disconnect(source);
        return failed(-ENOMEM);
    }
    pw_registry_add_listener(source.registry, &source.registryListener, &kRegistryEvents, &source);
    // The first trip brings the objects, the second the metadata's values.
    if (!roundTrip(source) || !roundTrip(source)) {
        disconnect(source);
        return failed(-ETIMEDOUT);
    }
    return std::nullopt;
}

// A lock on the thread loop for as long as it lives.
struct Locked {
    explicit Locked(pw_thread_loop* loop) : loop(loop) { LOOPWIRE_PW(pw_thread_loop_lock)(loop); }
    ~Locked() { LOOPWIRE_PW(pw_thread_loop_unlock)(loop); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    pw_thread_loop* loop;
};

std::optional<uint32_t> nodeNamed(const PwSource& source, const std::string& name) {
    for (const auto& [id, node] : source.nodes) {
        if (node.name == name && !name.empty()) return id;
    }
    return std::nullopt;
}

// The default the session manager chose; until it has chosen one (a
// server just started can go on without it for many seconds), the one the
// user configured, where that node is there.
std::string defaultNamed(const PwSource& source, const std::string& chosen, const std::string& configured) {
    if (!chosen.empty() || !nodeNamed(source, configured)) return chosen;
    return configured;
}
std::string sinkToRecord(const PwSource& source) { return defaultNamed(source, source.defaultSink, source.configuredSink); }
std::string micToRecord(const PwSource& source) { return defaultNamed(source, source.defaultSource, source.configuredSource); }

void tearDownLocked(PwSource& source) {
    unlinkAll(source);
    if (source.system) {
        endRecording(*source.system);
        // A stream gone mute, or one whose rebuild this source asked for,
        // ended in time lost; but the end of the run keeps what came.
        if ((source.rebuildAsked || source.system->mute) && !source.shared->ending) dropZeroTail(source.system->zeroTail);
        releaseZeroTail(source.system->zeroTail);
    }
    source.system.reset();
    source.built = false;
    source.rebuildAsked = false;
    // A connection that failed is made anew by the next build.
    if ((source.news.load() & kNewsLost) != 0) disconnect(source);
}

std::shared_ptr<PwSource> openSource(Shared& shared) {
    auto source = std::make_shared<PwSource>();
    source->shared = &shared;
    source->group = "loopwire-" + std::to_string(::getpid());
    LOOPWIRE_PW(pw_init)(nullptr, nullptr);
    source->loop = LOOPWIRE_PW(pw_thread_loop_new)("loopwire-pw", nullptr);
    if (source->loop == nullptr) return source;
    source->context = LOOPWIRE_PW(pw_context_new)(LOOPWIRE_PW(pw_thread_loop_get_loop)(source->loop), nullptr, 0);
    if (LOOPWIRE_PW(pw_thread_loop_start)(source->loop) < 0) {
        if (source->context != nullptr) LOOPWIRE_PW(pw_context_destroy)(source->context);
        source->context = nullptr;
        LOOPWIRE_PW(pw_thread_loop_destroy)(source->loop);
        source->loop = nullptr;
    }
    return source;
}

void closeSource(PwSource& source) {
    if (source.loop == nullptr) return;
    {
        Locked lock(source.loop);
        tearDownLocked(source);
        disconnect(source);
    }
    LOOPWIRE_PW(pw_thread_loop_stop)(source.loop);
    if (source.context != nullptr) LOOPWIRE_PW(pw_context_destroy)(source.context);
    source.context = nullptr;
    LOOPWIRE_PW(pw_thread_loop_destroy)(source.loop);
    source.loop = nullptr;
}

void tearDownSource(PwSource& source) {
    if (source.loop == nullptr) return;
    Locked lock(source.loop);
    tearDownLocked(source);
}

std::optional<std::string> buildSource(PwSource& source, uint32_t generation, SourceNews&) {
    if (source.loop == nullptr) return failed(-ENOMEM);
    Locked lock(source.loop);
    source.news.fetch_and(~(kNewsGone | kNewsDefaults | kNewsSuspended));
    if (std::optional<std::string> error = connect(source)) return error;
    const std::string sinkName = sinkToRecord(source);
    const std::optional<uint32_t> sink = nodeNamed(source, sinkName);
    if (!sink) return std::string("no default output");
    const Options& options = source.shared->options;
    source.perInput = !options.excludePids.empty() || !options.excludeTrees.empty() || !options.includePids.empty();
    source.generation = generation;
    source.sinkName = sinkName;
    source.sinkNode = *sink;
    const NodeInfo& node = source.nodes[*sink];
    source.system = std::make_unique<Recording>();
    Recording& recording = *source.system;
    recording.source = &source;
    recording.part = &source.shared->system;
    recording.generation = generation;
    recording.rate = node.rate != 0 ? node.rate : 48000;
    recording.channels = node.channels != 0 ? node.channels : 2;
    recording.gone = kNewsGone;
    recording.leadingZeros = generation > 1 ? 2 : 0;
    startZeroTail(recording.zeroTail, *source.shared, source.shared->system, generation, recording.channels, recording.rate,
                  kZeroTailMs);
    source.shared->system.sourceRate = recording.rate;
    pw_properties* props = LOOPWIRE_PW(pw_properties_new)(nullptr, nullptr);
    if (source.perInput) {
        // Linked by the tool, never by the session manager, and run while
        // nothing that is let in plays.
        LOOPWIRE_PW(pw_properties_set)(props, PW_KEY_NODE_ALWAYS_PROCESS, "true");
        LOOPWIRE_PW(pw_properties_set)(props, PW_KEY_NODE_WANT_DRIVER, "true");
    } else {
        LOOPWIRE_PW(pw_properties_set)(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
    }
    if (std::optional<std::string> error = startRecording(source, recording, props, node.position, !source.perInput)) {
        source.system.reset();
        return error;
    }
    source.built = true;
    relink(source);
    return std::nullopt;
}

SourceNews serviceLocked(PwSource& source) {
    SourceNews news;
    // Between builds the news waits for the next build: a lost connection
    // taken here would leave that build on the dead one.
    if (!source.built) return news;
    const uint32_t bits = source.news.exchange(0);
    if ((bits & kNewsLost) != 0) {
        source.news.fetch_or(kNewsLost);  // the next build connects afresh
        news.rebuild = Rebuild::serviceRestarted;
        return news;
    }
    if ((bits & kNewsGone) != 0) {
        news.rebuild = Rebuild::deviceGone;
        return news;
    }
    if ((bits & kNewsSuspended) != 0) {
        news.rebuild = Rebuild::stalled;
        return news;
    }
    const std::string sink = (bits & kNewsDefaults) != 0 ? sinkToRecord(source) : "";
    if (!sink.empty() && sink != source.sinkName) {
        news.rebuild = Rebuild::defaultOutput;
        news.outputChanged = true;
    }
    return news;
}

SourceNews serviceSource(PwSource& source) {
    if (source.loop == nullptr) return {};
    Locked lock(source.loop);
    SourceNews news = serviceLocked(source);
    // What the sink gave last before a switch, a suspend or its end, if
    // zeros, is part of the time lost.
    if (news.rebuild != Rebuild::none) source.rebuildAsked = true;
    return news;
}

// Something plays into the default sink that the options let in: a
// playback stream whose sound reaches it (playersOf) and whose node runs (a
// paused or corked one idles, and is silent by right).
bool sourceHearsSomething(PwSource& source) {
    if (source.loop == nullptr) return false;
    Locked lock(source.loop);
    const std::vector<pid_t> trees = excludedTrees(source.shared->options);
    for (uint32_t id : playersOf(source, source.sinkNode)) {
        const NodeInfo& node = source.nodes.at(id);
        if (node.state == PW_NODE_STATE_RUNNING && letIn(source.shared->options, pidOf(source, node), trees)) return true;
    }
    return false;
}

// --- the mic ---------------------------------------------------------------

// The mic: a capture stream on the default source, at its own rate and
// channels, on the system's connection and in its node.group.
struct PwMic : MicSource {
    PwSource* source = nullptr;
    std::unique_ptr<Recording> recording;
    std::string name;  // the default source it records
    uint32_t node = SPA_ID_INVALID;
};

void tearDownMic(PwMic& mic) {
    if (!mic.recording || mic.source->loop == nullptr) return;
    Locked lock(mic.source->loop);
    endRecording(*mic.recording);
    mic.recording.reset();
}

std::optional<std::string> buildMic(PwMic& mic, uint32_t generation) {
    PwSource& source = *mic.source;
    if (source.loop == nullptr) return failed(-ENOMEM);
    Locked lock(source.loop);
    source.micNews.fetch_and(~(kNewsMicGone | kNewsDefaults));
    if (std::optional<std::string> error = connect(source)) return error;
    const std::string micName = micToRecord(source);
    const std::optional<uint32_t> node = nodeNamed(source, micName);
    if (!node) return std::string("no default input");
    const NodeInfo& info = source.nodes[*node];
    auto recording = std::make_unique<Recording>();
    recording->source = &source;
    recording->part = &source.shared->mic;
    recording->generation = generation;
    recording->mic = true;
    recording->rate = info.rate != 0 ? info.rate : 48000;
    recording->channels = info.channels != 0 ? info.channels : 2;
    recording->gone = kNewsMicGone;
    startZeroTail(recording->zeroTail, *source.shared, source.shared->mic, generation, recording->channels, recording->rate, 0);
    source.shared->mic.sourceRate = recording->rate;
    source.shared->micChannels = recording->channels;
    pw_properties* props = LOOPWIRE_PW(pw_properties_new)(nullptr, nullptr);
    // An Audio/Sink as the default source is its monitor.
    if (info.mediaClass == "Audio/Sink") LOOPWIRE_PW(pw_properties_set)(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
    if (std::optional<std::string> error = startRecording(source, *recording, props, info.position, true)) return error;
    mic.recording = std::move(recording);
    mic.name = micName;
    mic.node = *node;
    return std::nullopt;
}

MicNews serviceMic(PwMic& mic) {
    MicNews news;
    PwSource& source = *mic.source;
    if (source.loop == nullptr) return news;
    Locked lock(source.loop);
    const uint32_t bits = source.micNews.exchange(0);
    if ((source.news.load() & kNewsLost) != 0 || source.core == nullptr) {
        if (mic.recording) news.rebuild = Rebuild::serviceRestarted;
        return news;
    }
    if (mic.recording && ((bits & kNewsMicGone) != 0 || source.nodes.count(mic.node) == 0)) news.rebuild = Rebuild::deviceGone;
    if ((bits & kNewsDefaults) != 0) {
        const std::string named = micToRecord(source);
        news.none = named.empty();
        if (named != mic.name) news.rebuild = std::max(news.rebuild, Rebuild::defaultInput);
    }
    return news;
}

// Whether a PipeWire server answers: a connection made and let go. Only the
// environment's LOOPWIRE_BACKEND=pulse passes it over.
std::optional<std::string> serverUnavailable() {
    const char* forced = std::getenv("LOOPWIRE_BACKEND");
    if (forced != nullptr && std::strcmp(forced, "pulse") == 0) return std::string("LOOPWIRE_BACKEND=pulse");
    if (pipewireApi() == nullptr) return std::string(kNoServerLibrary);
    Shared probe;
    std::shared_ptr<PwSource> source = openSource(probe);
    std::optional<std::string> error = failed(-ENOMEM);
    if (source->loop != nullptr) {
        Locked lock(source->loop);
        error = connect(*source);
    }
    closeSource(*source);
    if (error) return std::string(kNoServer);
    return std::nullopt;
}

}  // namespace

const SourceOps kPipeWireOps = {
    [](Shared& shared) -> std::shared_ptr<Source> { return openSource(shared); },
    [](Source& source, uint32_t generation, SourceNews& news) {
        return buildSource(static_cast<PwSource&>(source), generation, news);
    },
    [](Source& source) { tearDownSource(static_cast<PwSource&>(source)); },
    [](Source& source) { return serviceSource(static_cast<PwSource&>(source)); },
    [](Source& source) { return sourceHearsSomething(static_cast<PwSource&>(source)); },
    [](Source& source) { closeSource(static_cast<PwSource&>(source)); },
};

const MicOps kPipeWireMicOps = {
    [](Shared&, Source& source) -> std::shared_ptr<MicSource> {
        auto mic = std::make_shared<PwMic>();
        mic->source = &static_cast<PwSource&>(source);
        return mic;
    },
    [](MicSource& mic, uint32_t generation) { return buildMic(static_cast<PwMic&>(mic), generation); },
    [](MicSource& mic) { tearDownMic(static_cast<PwMic&>(mic)); },
    [](MicSource& mic) { return serviceMic(static_cast<PwMic&>(mic)); },
    [](MicSource& mic) { tearDownMic(static_cast<PwMic&>(mic)); },
};

extern const Backend kPipeWireBackend;
const Backend kPipeWireBackend = {
    "pipewire", serverUnavailable, monotonicNs, &kPipeWireOps, &kPipeWireMicOps,
    "the audio server could not be reached for 30 s", "", kServerIdleTurnMs, kServerWriterWakeMs,
};
