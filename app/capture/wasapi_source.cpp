// capture's source on Windows, through WASAPI. The system's sound is
// process loopback (ActivateAudioInterfaceAsync on the virtual process-
// loopback device): with --exclude-tree PID everything but that process's
// tree, with --include-pid PID that tree alone, and with no pid option
// everything but the tool itself, which plays nothing. Windows before build
// 19041 has no process loopback: there the default render endpoint's
// loopback is recorded, with a warning, and a change of the default output
// is a rebuild on the new one (process loopback follows the default by
// itself). --mic records the default capture endpoint of the console role,
// rebuilt when another becomes the default.
//
// Each client is event-driven, on a thread of its own, and is handed float32
// at a fixed rate and channels (process loopback has no mix format to read;
// an endpoint converts to it): its packets go to the ring as they come,
// stamped from QPC with Chromium's checks (stamps.h).
#include <windows.h>
#include <audioclient.h>
#include <audioclientactivationparams.h>
#include <ksmedia.h>
#include <mmdeviceapi.h>
#include <objidl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/capture/backend.h"
#include "app/capture/capture.h"
#include "app/capture/stamps.h"

namespace {

// Captures the system's sound and the microphone through the same Stream machinery. A build step
// obtains an audio client, startStream gives it events and a thread, readPackets on that thread
// stamps packets and hands them to deliverFrames, and endStream undoes it all. A failed packet
// read or a changed default device is noted in an atomic and followed by wakeMain; the service
// functions then read those notes and answer with the rebuild that is wanted, without doing it
// themselves. The mic borrows the source's device enumerator and news, so the source has to be
// opened first and outlive it.
constexpr uint32_t kRate = 48000;
constexpr uint32_t kChannels = 2;
constexpr REFERENCE_TIME kBufferHns = 1000000;  // 100 ms, in 100 ns units
constexpr DWORD kActivateWithinMs = 5000;
constexpr DWORD kFirstProcessLoopbackBuild = 19041;

// Gives eight zero-padded hex digits, so E_FAIL reads 0x80004005: ten characters and the
// terminator, which fit in the 16 bytes.
std::string status(HRESULT result) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(result));
    return text;
}

// The performance counter in nanoseconds. The backend table hands out this same function as its
// clock, so packet stamps and the clock share one time base.
uint64_t qpcNanos() {
    // The counter's frequency is fixed while the system runs, so it is asked for once, on the
    // first call; the static's initialization is thread-safe, which matters because capture
    // threads call this too.
    static const int64_t frequency = [] {
        LARGE_INTEGER f{};
        QueryPerformanceFrequency(&f);
        return f.QuadPart;
    }();
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    const auto ticks = static_cast<uint64_t>(now.QuadPart);
    const auto perSecond = static_cast<uint64_t>(frequency);
    // Whole seconds and the remainder are converted apart, because ticks * 1000000000 would
    // overflow 64 bits: at 10 MHz after about half an hour of uptime. With that frequency,
    // 25000003 ticks give 2 * 1000000000 + 5000003 * 1000000000 / 10000000 = 2500000300 ns.
    return ticks / perSecond * 1000000000ull + ticks % perSecond * 1000000000ull / perSecond;
}

// The build of Windows, as the kernel gives it (GetVersionEx answers what
// the program's manifest claims).
DWORD windowsBuild() {
    using RtlGetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    auto get = ntdll != nullptr ? reinterpret_cast<RtlGetVersion>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                                : nullptr;
    OSVERSIONINFOW version{};
    // RtlGetVersion takes the structure's version from this size, so it has to be set before the
    // call.
    version.dwOSVersionInfoSize = sizeof version;
    // An unknown build is 0, which is below every threshold, so processLoopbackHere then answers
    // false.
    if (get == nullptr || get(&version) != 0) return 0;
    return version.dwBuildNumber;
}

// Drops one COM reference and nulls the caller's own pointer, so releasing the same variable
// again, or one that was never filled, does nothing.
template <typename T>
void release(T*& object) {
    if (object != nullptr) object->Release();
    object = nullptr;
}

// float32 at `rate` and `channels`, as WAVE_FORMAT_EXTENSIBLE.
WAVEFORMATEXTENSIBLE floatFormat(uint32_t rate, uint32_t channels) {
    WAVEFORMATEXTENSIBLE format{};
    format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format.Format.nChannels = static_cast<WORD>(channels);
    format.Format.nSamplesPerSec = rate;
    format.Format.wBitsPerSample = 32;
    // A frame is one 4-byte float per channel: stereo gives 8 bytes, and at 48000 Hz the average
    // below becomes 384000 bytes per second.
    format.Format.nBlockAlign = static_cast<WORD>(channels * 4);
    format.Format.nAvgBytesPerSec = rate * channels * 4;
    // cbSize counts just the bytes that follow the plain WAVEFORMATEX, not the whole structure.
    format.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    format.Samples.wValidBitsPerSample = 32;
    format.dwChannelMask = channels == 1 ? SPEAKER_FRONT_CENTER : SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
    format.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    return format;
}

// One capture client and the thread that reads its packets into a part.
struct Stream {
    Shared* shared = nullptr;
    Part* part = nullptr;
    // Set before the thread starts and then read by it without a lock, so they must not change
    // until endStream has joined it.
    uint32_t generation = 0, rate = 0, channels = 0;
    IAudioClient* client = nullptr;
    IAudioCaptureClient* capture = nullptr;
    // ready is signalled by WASAPI when packets wait; stop is signalled by endStream to finish the
    // thread.
    HANDLE ready = nullptr, stop = nullptr;
    std::thread thread;
    std::atomic<bool> lost{false};  // the device went away under it
};

// Runs on the stream's own thread. Both the silence buffer and the stamp state belong to that
// thread and carry over from one call to the next.
void readPackets(Stream& stream, std::vector<float>& silence, StampCheck& stamps) {
    UINT32 waiting = 0;
    // Drains everything queued, not one packet per wake: ready resets itself when the wait
    // returns, and several packets may stand behind one signal.
    while (SUCCEEDED(stream.capture->GetNextPacketSize(&waiting)) && waiting > 0) {
        BYTE* data = nullptr;
        UINT32 frames = 0;
        DWORD flags = 0;
        UINT64 position = 0, qpc = 0;
        const HRESULT got = stream.capture->GetBuffer(&data, &frames, &flags, &position, &qpc);
        // This is a success code, so FAILED would not catch it; no packet was handed out, and
        // there is none to release.
        if (got == AUDCLNT_S_BUFFER_EMPTY) return;
        // No buffer is held here either. The flag is set before the wake, so that whoever wakes
        // finds it; runStream then leaves its loop, and the service function asks for a rebuild.
        if (FAILED(got)) {
            stream.lost = true;
            wakeMain(*stream.shared);
            return;
        }
        // WASAPI reports the packet's counter position in 100 ns units, hence the factor: 25000000
        // becomes 2500000000 ns, comparable with qpcNanos. The discontinuity and timestamp-error
        // flags go along so the check can take them into account.
        const Stamped stamped = stampPacket(stamps, qpc * 100, qpcNanos(), frames, stream.rate,
                                            (flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) != 0,
                                            (flags & AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR) != 0);
        const float* samples = reinterpret_cast<const float*>(data);
        // With this flag the packet counts as silence whatever its bytes hold, so zeros are
        // delivered in place of data. The frames still go out, which keeps the timeline unbroken.
        if (flags & AUDCLNT_BUFFERFLAGS_SILENT) {
            // Grows only when a packet is larger than any silent one before it. The buffer is
            // never written with anything but zeros, so it needs no clearing between uses.
            if (silence.size() < static_cast<size_t>(frames) * stream.channels) silence.assign(static_cast<size_t>(frames) * stream.channels, 0.0f);
            samples = silence.data();
        }
        // The samples are interleaved, so all channels travel as a single plane whose channel
        // count is stream.channels.
        const float* planes[1] = {samples};
        deliverFrames(*stream.shared, *stream.part, stream.generation, planes, &stream.channels, 1, frames, stamped.hostNs,
                      stamped.sampleTime);
        // The data pointer is valid only until this call, so delivery has to come first; WASAPI
        // also expects each packet to be released before the next GetBuffer.
        stream.capture->ReleaseBuffer(frames);
    }
}

// The body of a stream's thread. It holds a bare pointer, so the Stream must stay at its address
// until endStream has joined the thread.
void runStream(Stream* stream) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // Room for 9600 floats, which is 4800 stereo frames or 100 ms at 48 kHz, allocated before the
    // first packet so that ordinary silent packets need no allocation.
    std::vector<float> silence(size_t{kRate} * kChannels / 10, 0.0f);
    StampCheck stamps;
    // The order matters: when both are signalled the wait reports the lower index, so stop wins
    // over a steady flow of packets.
    const HANDLE events[2] = {stream->stop, stream->ready};
    for (;;) {
        // A timeout matches neither test below and simply leads to another wait.
        const DWORD woke = WaitForMultipleObjects(2, events, FALSE, 1000);
        if (woke == WAIT_OBJECT_0) break;
        if (woke == WAIT_OBJECT_0 + 1) readPackets(*stream, silence, stamps);
        // The thread ends by itself here but remains joinable, so endStream is still needed to
        // join it and free the client.
        if (stream->lost) break;
    }
    CoUninitialize();
}

// Undoes startStream at whatever point it got to. Each part is checked and then emptied, so it
// also works on a stream that never started, started halfway or has already ended.
void endStream(Stream& stream) {
    // The thread uses the capture interface and waits on both events, so it has to be gone before
    // any of them is released or closed. Calling this from the stream's own thread would make it
    // join itself.
    if (stream.thread.joinable()) {
        SetEvent(stream.stop);
        stream.thread.join();
    }
    if (stream.client != nullptr) stream.client->Stop();
    release(stream.capture);
    release(stream.client);
    for (HANDLE* event : {&stream.ready, &stream.stop}) {
        if (*event != nullptr) CloseHandle(*event);
        *event = nullptr;
    }
}

// Initializes an activated client as event-driven capture of `format` and
// starts it delivering into `part`; the reply's error, with `what` named,
// when it cannot.
std::optional<std::string> startStream(Stream& stream, DWORD flags, const WAVEFORMATEXTENSIBLE& format, const char* what) {
    stream.rate = format.Format.nSamplesPerSec;
    stream.channels = format.Format.nChannels;
    // A lost flag survives the teardown of the stream that set it, so it is cleared here, before a
    // new thread can look at it.
    stream.lost = false;
    // Ready is auto-reset, one wake per signal; stop below is manual-reset, so once set it stays
    // set until the thread sees it.
    stream.ready = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    stream.stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HRESULT result = stream.ready != nullptr && stream.stop != nullptr ? S_OK : HRESULT_FROM_WIN32(GetLastError());
    const char* step = "CreateEvent";
    // Keeps the first failure and the name of its step for the error text; later results are
    // ignored once one has failed. Its argument is evaluated before it is entered, so a call that
    // must not follow a failure needs its own check outside, as the steps after Initialize have.
    auto attempt = [&](HRESULT next, const char* name) {
        if (SUCCEEDED(result)) {
            result = next;
            step = name;
        }
    };
    // Shared mode with automatic conversion lets the engine resample and remix to the requested
    // format, so the caller need not match the device's own. The period argument is 0, as shared
    // mode requires.
    attempt(stream.client->Initialize(AUDCLNT_SHAREMODE_SHARED,
                                      flags | AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                                          AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY,
                                      kBufferHns, 0, reinterpret_cast<const WAVEFORMATEX*>(&format), nullptr),
            "Initialize");
    // An event-driven client must have its event before Start, or Start fails.
    if (SUCCEEDED(result)) attempt(stream.client->SetEventHandle(stream.ready), "SetEventHandle");
    if (SUCCEEDED(result)) {
        attempt(stream.client->GetService(__uuidof(IAudioCaptureClient), reinterpret_cast<void**>(&stream.capture)),
                "GetService");
    }
    if (SUCCEEDED(result)) {
        // Written before the thread exists, so the rate is in place when the first frames are
        // delivered.
        stream.part->sourceRate = stream.rate;
        // Started ahead of the client, so that a thread is already there for the first packets. If
        // Start then fails, endStream below stops and joins it.
        stream.thread = std::thread(runStream, &stream);
        attempt(stream.client->Start(), "Start");
    }
    if (FAILED(result)) {
        // Also releases the client that the caller activated, so a caller that gets an error back
        // has nothing left to free.
        endStream(stream);
        return std::string(what) + " could not be started (" + step + ": status " + status(result) + ")";
    }
    return std::nullopt;
}

// The completion handler of ActivateAudioInterfaceAsync, called on a thread
// of the system's: agile, so that COM never marshals it.
class Activation final : public IActivateAudioInterfaceCompletionHandler, public IAgileObject {
public:
    // Manual-reset, so a completion that arrives before anyone waits is not missed.
    Activation() : done(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    HANDLE done;

    // Each of the two base interfaces has its own pointer value, so the cast depends on the id
    // asked for. Answering to IAgileObject is what tells COM that calls from any thread are fine.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (IsEqualIID(id, __uuidof(IUnknown)) || IsEqualIID(id, __uuidof(IActivateAudioInterfaceCompletionHandler))) {
            *object = static_cast<IActivateAudioInterfaceCompletionHandler*>(this);
        } else if (IsEqualIID(id, __uuidof(IAgileObject))) {
            *object = static_cast<IAgileObject*>(this);
        } else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references;
        if (left == 0) delete this;
        return left;
    }
    // Only signals. The result is fetched by the waiting thread through the operation object.
    HRESULT STDMETHODCALLTYPE ActivateCompleted(IActivateAudioInterfaceAsyncOperation*) override {
        SetEvent(done);
        return S_OK;
    }

private:
    // Private, so the object can be destroyed only through Release, and cannot be put on the stack
    // by mistake.
    ~Activation() { CloseHandle(done); }
    // Starts at 1, the reference of whoever created it.
    std::atomic<ULONG> references{1};
};

// An audio client of process loopback for `target`'s tree, in `mode`.
HRESULT activateProcessLoopback(DWORD target, PROCESS_LOOPBACK_MODE mode, IAudioClient** client, const char** step) {
    AUDIOCLIENT_ACTIVATION_PARAMS params{};
    params.ActivationType = AUDIOCLIENT_ACTIVATION_TYPE_PROCESS_LOOPBACK;
    params.ProcessLoopbackParams.TargetProcessId = target;
    params.ProcessLoopbackParams.ProcessLoopbackMode = mode;
    // The parameters travel as a blob that points at the local params, which therefore has to stay
    // in scope throughout the call.
    PROPVARIANT activation{};
    activation.vt = VT_BLOB;
    activation.blob.cbSize = sizeof params;
    activation.blob.pBlobData = reinterpret_cast<BYTE*>(&params);
    auto* handler = new Activation();
    IActivateAudioInterfaceAsyncOperation* operation = nullptr;
    *step = "ActivateAudioInterfaceAsync";
    HRESULT result = ActivateAudioInterfaceAsync(VIRTUAL_AUDIO_DEVICE_PROCESS_LOOPBACK, __uuidof(IAudioClient), &activation,
                                                 handler, &operation);
    // The step name stays that of the asynchronous call, so a timeout is reported against it. If
    // the completion comes later still, the handler lives on through the system's reference.
    if (SUCCEEDED(result) && WaitForSingleObject(handler->done, kActivateWithinMs) != WAIT_OBJECT_0) result = HRESULT_FROM_WIN32(ERROR_TIMEOUT);
    if (SUCCEEDED(result)) {
        *step = "GetActivateResult";
        HRESULT activated = E_FAIL;
        IUnknown* unknown = nullptr;
        // There are two results: whether the outcome could be read, and the outcome itself. Both
        // must succeed before the interface is used.
        result = operation->GetActivateResult(&activated, &unknown);
        if (SUCCEEDED(result)) result = activated;
        if (SUCCEEDED(result) && unknown != nullptr) {
            // The query gives the caller a reference of its own, so the one in unknown can be
            // released right after.
            result = unknown->QueryInterface(__uuidof(IAudioClient), reinterpret_cast<void**>(client));
        }
        release(unknown);
    }
    release(operation);
    // Gives up the creator's reference; the object goes away when the system has dropped its own
    // too.
    handler->Release();
    return result;
}

// Default-device changes, noted for the main thread.
enum : uint32_t { kNewsOutput = 1u << 0, kNewsInput = 1u << 1 };

// Notifications arrive on a thread of the system's, so the handler just sets a bit and wakes the
// main thread. Bits accumulate until takeNews clears them, so several changes of one kind merge
// into one. It holds a reference to Shared, hence closeSource unregisters it.
class DeviceWatch final : public IMMNotificationClient {
public:
    explicit DeviceWatch(Shared& shared) : shared(shared) {}
    Shared& shared;
    std::atomic<uint32_t> news{0};

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (!IsEqualIID(id, __uuidof(IUnknown)) && !IsEqualIID(id, __uuidof(IMMNotificationClient))) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        *object = static_cast<IMMNotificationClient*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references;
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR) override {
        // One change of default is announced once per role; the endpoints here are looked up by
        // the console role, so the other announcements would only repeat the work.
        if (role != eConsole) return S_OK;
        // The bit is set before the wake, so that the woken thread finds it.
        news.fetch_or(flow == eRender ? kNewsOutput : kNewsInput);
        wakeMain(shared);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return S_OK; }

private:
    ~DeviceWatch() = default;
    std::atomic<ULONG> references{1};
};

}  // namespace

// The source's state across rebuilds: the enumerator and the watch last from openSource to
// closeSource, while the stream comes and goes with each build. built is true only between a
// successful build and its teardown.
struct WasapiSource : Source {
    Shared* shared = nullptr;
    bool comReady = false;
    IMMDeviceEnumerator* devices = nullptr;
    DeviceWatch* watch = nullptr;
    std::atomic<uint32_t> micNews{0};  // what the watch saw that the mic has not read yet
    Stream stream;
    bool built = false;
};

namespace {

std::optional<std::string> comUnavailable() { return std::nullopt; }

std::shared_ptr<WasapiSource> openSource(Shared& shared) {
    auto source = std::make_shared<WasapiSource>();
    source->shared = &shared;
    // These two pointers are set once and kept by endStream, so each rebuild can reuse the same
    // Stream.
    source->stream.shared = &shared;
    source->stream.part = &shared.system;
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // Success includes S_FALSE, where COM was already initialized on this thread; that too must be
    // matched by a CoUninitialize. A failure, such as a different threading mode, must not be, and
    // comReady remembers which it was.
    source->comReady = SUCCEEDED(com);
    // A failure here is not reported at once: process loopback works without the enumerator, and
    // the builds that need it check for null.
    if (SUCCEEDED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                   reinterpret_cast<void**>(&source->devices)))) {
        source->watch = new DeviceWatch(shared);
        // Without a registration the watch would never hear anything. It is dropped, and takeNews
        // then reports no changes.
        if (FAILED(source->devices->RegisterEndpointNotificationCallback(source->watch))) release(source->watch);
    }
    return source;
}

// The order matters: the stream's thread is joined, the watch is unregistered before its reference
// is dropped, and every COM object is released before COM is shut down on this thread.
void closeSource(WasapiSource& source) {
    endStream(source.stream);
    if (source.watch != nullptr && source.devices != nullptr) source.devices->UnregisterEndpointNotificationCallback(source.watch);
    release(source.watch);
    release(source.devices);
    if (source.comReady) CoUninitialize();
    source.comReady = false;
}

// Reads the watch's news into what the source and the mic each have yet to read.
uint32_t takeNews(WasapiSource& source) {
    // Reads and clears in one step, so a change announced at the same moment is either in these
    // bits or left for the next call.
    const uint32_t bits = source.watch != nullptr ? source.watch->news.exchange(0) : 0;
    // Input changes are kept aside for the mic, since the exchange above has already removed them
    // from the watch.
    source.micNews.fetch_or(bits & kNewsInput);
    return bits;
}

bool processLoopbackHere() { return windowsBuild() >= kFirstProcessLoopbackBuild; }

// Picks process loopback or the default output, activates a client and starts it. Returns an error
// text on failure and nothing on success; news receives only warnings.
std::optional<std::string> buildSource(WasapiSource& source, uint32_t generation, SourceNews& news) {
    const Options& options = source.shared->options;
    // Changes announced before this point need no rebuild, since the build looks up the current
    // default itself. Clearing them first, not last, means that a change during the build is still
    // noticed.
    takeNews(source);
    source.stream.generation = generation;
    const WAVEFORMATEXTENSIBLE format = floatFormat(kRate, kChannels);
    const bool pids = !options.excludeTrees.empty() || !options.includePids.empty();
    // A pid option goes to process loopback even on an older build: the endpoint's loopback cannot
    // honour it, so an error is given instead of a recording that ignores the option.
    if (pids || processLoopbackHere()) {
        const bool include = !options.includePids.empty();
        // The activation takes a single process id, so the first pid is used, and an include pid
        // wins over an exclude tree. With no option the target is this process, in exclude mode:
        // everything but the tool.
        const DWORD target = include ? static_cast<DWORD>(options.includePids.front())
                             : pids  ? static_cast<DWORD>(options.excludeTrees.front())
                                     : GetCurrentProcessId();
        const char* step = "";
        const HRESULT result = activateProcessLoopback(
            target, include ? PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE : PROCESS_LOOPBACK_MODE_EXCLUDE_TARGET_PROCESS_TREE,
            &source.stream.client, &step);
        if (FAILED(result)) {
            return "process loopback could not be activated (" + std::string(step) + ": status " + status(result) +
                   "): this Windows may not have it (build " + std::to_string(windowsBuild()) + "; it needs 19041 or later)";
        }
        if (std::optional<std::string> why = startStream(source.stream, AUDCLNT_STREAMFLAGS_LOOPBACK, format, "process loopback")) {
            return why;
        }
        source.built = true;
        return std::nullopt;
    }
    // Only the endpoint path needs the enumerator, so its absence is no error before this line.
    if (source.devices == nullptr) return std::string("no audio devices to record (MMDeviceEnumerator could not be made)");
    IMMDevice* device = nullptr;
    HRESULT result = source.devices->GetDefaultAudioEndpoint(eRender, eConsole, &device);
    // Told apart from other failures, because having no output device is an ordinary state and not
    // a fault of the audio system.
    if (result == HRESULT_FROM_WIN32(ERROR_NOT_FOUND)) return std::string("no default output to record");
    if (SUCCEEDED(result)) {
        result = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&source.stream.client));
    }
    // The client holds what it needs of the device, so this reference can go whether or not
    // activation succeeded.
    release(device);
    if (FAILED(result)) return "the default output could not be recorded (status " + status(result) + ")";
    if (std::optional<std::string> why =
            startStream(source.stream, AUDCLNT_STREAMFLAGS_LOOPBACK, format, "loopback of the default output")) {
        return why;
    }
    news.warnings.push_back("this Windows (build " + std::to_string(windowsBuild()) +
                            ") has no process loopback: the default output is recorded whole, and no pid can be left out");
    source.built = true;
    return std::nullopt;
}

void tearDownSource(WasapiSource& source) {
    endStream(source.stream);
    source.built = false;
}

// Turns what was noted since the last call into a request for a rebuild; the teardown and the new
// build are left to the caller.
SourceNews serviceSource(WasapiSource& source) {
    SourceNews news;
    const uint32_t bits = takeNews(source);
    if (!source.built) return news;
    // Comes first, and an output change noted at the same time can be dropped: the rebuild looks
    // up the default output anyway.
    if (source.stream.lost) {
        news.rebuild = Rebuild::deviceGone;
        return news;
    }
    // Process loopback follows the default output by itself.
    const Options& options = source.shared->options;
    // The same choice as in buildSource, seen from the other side: true only when the default
    // endpoint itself is being recorded. The two conditions have to stay in step.
    const bool endpoint = options.excludeTrees.empty() && options.includePids.empty() && !processLoopbackHere();
    if ((bits & kNewsOutput) && endpoint) {
        news.rebuild = Rebuild::defaultOutput;
        news.outputChanged = true;
    }
    return news;
}

bool sourceHearsSomething(WasapiSource&) { return false; }

// The mic: the default capture endpoint of the console role, at its own
// rate and channels, as float32.
struct WasapiMic : MicSource {
    // Not owned: the mic reads the enumerator, the shared state and the input news through it.
    WasapiSource* source = nullptr;
    Stream stream;
    bool built = false;
};

std::shared_ptr<WasapiMic> openMic(Shared& shared, WasapiSource& source) {
    auto mic = std::make_shared<WasapiMic>();
    mic->source = &source;
    mic->stream.shared = &shared;
    mic->stream.part = &shared.mic;
    return mic;
}

void tearDownMic(WasapiMic& mic) {
    endStream(mic.stream);
    mic.built = false;
}

// The mic owns nothing beyond its stream, so closing is the same as tearing down; the enumerator
// and COM are left to closeSource.
void closeMic(WasapiMic& mic) { tearDownMic(mic); }

std::optional<std::string> buildMic(WasapiMic& mic, uint32_t generation) {
    WasapiSource& source = *mic.source;
    takeNews(source);
    // takeNews has just moved any input change here, and this build looks up the current default,
    // so it is dropped before the lookup. A later change sets it again and is seen by serviceMic.
    source.micNews = 0;
    if (source.devices == nullptr) return std::string("no default input");
    IMMDevice* device = nullptr;
    HRESULT result = source.devices->GetDefaultAudioEndpoint(eCapture, eConsole, &device);
    if (FAILED(result)) return std::string("no default input");
    result = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&mic.stream.client));
    release(device);
    WAVEFORMATEX* mix = nullptr;
    // A mic keeps the device's own rate and channels; only the sample type is fixed to float32. A
    // mono input at 44100 Hz is thus asked for as mono float at 44100 Hz.
    if (SUCCEEDED(result)) result = mic.stream.client->GetMixFormat(&mix);
    if (FAILED(result)) {
        // startStream has not run yet, so its cleanup does not cover this client.
        release(mic.stream.client);
        return "the default input could not be recorded (status " + status(result) + ")";
    }
    const WAVEFORMATEXTENSIBLE format = floatFormat(mix->nSamplesPerSec, mix->nChannels);
    // GetMixFormat allocates the structure with COM's allocator, and the values needed have been
    // copied into format by now.
    CoTaskMemFree(mix);
    mic.stream.generation = generation;
    // Set before the stream starts, so that the channel count is known when the first packet is
    // delivered.
    source.shared->micChannels = format.Format.nChannels;
    if (std::optional<std::string> why = startStream(mic.stream, 0, format, "the default input")) return why;
    mic.built = true;
    return std::nullopt;
}

MicNews serviceMic(WasapiMic& mic) {
    MicNews news;
    takeNews(*mic.source);
    const uint32_t bits = mic.source->micNews.exchange(0);
    // built is tested as well because lost stays set after a teardown until the next startStream
    // clears it.
    if (mic.built && mic.stream.lost) news.rebuild = Rebuild::deviceGone;
    // Not tied to built, so a microphone plugged in after a build that found none still leads to a
    // rebuild.
    if (bits & kNewsInput) {
        IMMDevice* device = nullptr;
        // Only tests whether a default input exists now; buildMic looks it up again. On failure
        // device stays null, which release accepts.
        news.none = mic.source->devices == nullptr || FAILED(mic.source->devices->GetDefaultAudioEndpoint(eCapture, eConsole, &device));
        release(device);
        // When the device was lost and the default changed as well, the greater of the two Rebuild
        // values is reported.
        news.rebuild = std::max(news.rebuild, Rebuild::defaultInput);
    }
    return news;
}

}  // namespace

// The entries are positional and must follow the order of SourceOps. The downcasts hold because
// the first entry, openSource, creates a WasapiSource.
const SourceOps kWasapiOps = {
    [](Shared& shared) -> std::shared_ptr<Source> { return openSource(shared); },
    [](Source& source, uint32_t generation, SourceNews& news) {
        return buildSource(static_cast<WasapiSource&>(source), generation, news);
    },
    [](Source& source) { tearDownSource(static_cast<WasapiSource&>(source)); },
    [](Source& source) { return serviceSource(static_cast<WasapiSource&>(source)); },
    [](Source& source) { return sourceHearsSomething(static_cast<WasapiSource&>(source)); },
    [](Source& source) { closeSource(static_cast<WasapiSource&>(source)); },
};

// Positional as well. The source passed to the first entry must come from kWasapiOps, since it is
// cast to WasapiSource.
const MicOps kWasapiMicOps = {
    [](Shared& shared, Source& source) -> std::shared_ptr<MicSource> {
        return openMic(shared, static_cast<WasapiSource&>(source));
    },
    [](MicSource& mic, uint32_t generation) { return buildMic(static_cast<WasapiMic&>(mic), generation); },
    [](MicSource& mic) { tearDownMic(static_cast<WasapiMic&>(mic)); },
    [](MicSource& mic) { return serviceMic(static_cast<WasapiMic&>(mic)); },
    [](MicSource& mic) { closeMic(static_cast<WasapiMic&>(mic)); },
};

// A const object at namespace scope is otherwise private to its file in C++; this declaration
// gives it external linkage, so that other files can refer to it.
extern const Backend kWasapiBackend;
const Backend kWasapiBackend = {
    "wasapi", comUnavailable, qpcNanos, &kWasapiOps, &kWasapiMicOps,
    "the audio device could not be recorded for 30 s", "",
};
