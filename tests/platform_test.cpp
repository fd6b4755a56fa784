// capture's platform seam, on each platform it is built for: the main
// thread's wake, the end of standard input, and the WAV file that replaces
// one already there only at the end (a rename on POSIX, MoveFileExW on
// Windows).
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "app/capture/capture.h"
#include "app/capture/platform.h"
#include "app/capture/wav.h"

namespace {

using Clock = std::chrono::steady_clock;

// The cast drops the fraction, so 149.9 ms counts as 149.
long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Standard input as a pipe whose writing end the test holds and closes.
struct InputPipe {
#ifdef _WIN32
    // Member initializers run before the constructor's body, so `before` holds the handle that was
    // standard input until the pipe takes its place.
    HANDLE read = nullptr, write = nullptr, before = GetStdHandle(STD_INPUT_HANDLE);
    InputPipe() {
        CreatePipe(&read, &write, nullptr, 0);
        SetStdHandle(STD_INPUT_HANDLE, read);
    }
    void end() {
        CloseHandle(write);
        write = nullptr;
    }
    ~InputPipe() { SetStdHandle(STD_INPUT_HANDLE, before); }
#else
    // -1 marks an end that is not open; the destructor tests for it.
    int fds[2] = {-1, -1};
    int before = ::dup(STDIN_FILENO);
    // Once `dup2` has made the reading end standard input, the first descriptor for it is closed,
    // leaving descriptor 0 as the one this struct holds.
    InputPipe() {
        (void)!::pipe(fds);
        ::dup2(fds[0], STDIN_FILENO);
        ::close(fds[0]);
    }
    void end() {
        ::close(fds[1]);
        // Keeps the destructor from closing the same number twice, which by then could belong to
        // another open file.
        fds[1] = -1;
    }
    // A test that returns early, before `end()`, still has its writing end closed here, and the
    // old standard input put back.
    ~InputPipe() {
        if (fds[1] >= 0) ::close(fds[1]);
        ::dup2(before, STDIN_FILENO);
        ::close(before);
    }
#endif
};

TEST(PlatformWake, WakesTheMainThreadAndTimesOut) {
    Shared shared;
    const MainWake wake(shared);
    ASSERT_TRUE(wake.made);
    Clock::time_point start = Clock::now();
    // False comes back for a timeout and for a plain wake alike, so only the time elapsed tells
    // the two apart.
    EXPECT_FALSE(waitForWake(shared, false, 150));
    EXPECT_GE(msSince(start), 100) << "no wake: the wait lasts its time";
    std::thread waker([&] {
        // The pause gives the main thread time to be inside its wait when the wake comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        wakeMain(shared);
    });
    start = Clock::now();
    // A missed wake would last the full 5000 ms and so fail the 2000 ms bound below.
    EXPECT_FALSE(waitForWake(shared, false, 5000));
    EXPECT_LT(msSince(start), 2000) << "a wake from another thread ends the wait";
    // Joined before `shared` goes out of scope, since the thread uses it by reference; destroying
    // a thread still joinable would end the process.
    waker.join();
    EXPECT_FALSE(stopRequested());
}

TEST(PlatformWake, SaysWhenStandardInputEnds) {
    Shared shared;
    const MainWake wake(shared);
    InputPipe input;
    ASSERT_TRUE(inputIsWatched()) << "a pipe on standard input is watched";
    EXPECT_FALSE(waitForWake(shared, true, 100)) << "open: not ended";
    input.end();
    const Clock::time_point start = Clock::now();
    // One wait may return before the end is noticed, so waits of 100 ms repeat for up to 3 s.
    bool ended = false;
    while (!ended && msSince(start) < 3000) ended = waitForWake(shared, true, 100);
    EXPECT_TRUE(ended) << "its end is seen";
    EXPECT_LT(msSince(start), 2000);
}

std::string contentsOf(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(PlatformFiles, AFileThatIsThereIsReplacedOnlyAtTheEnd) {
    const std::string path = testing::TempDir() + "loopwire-platform-test.wav";
    // The temporary stream closes at the end of this statement, so the old file is complete on
    // disk before `openWav` runs.
    std::ofstream(path, std::ios::binary) << "the old recording";
    Options options;
    options.output = path;
    options.format = Format::s16le;
    WavFile wav;
    ASSERT_EQ(openWav(wav, options), std::nullopt);
    const unsigned char frame[4] = {1, 2, 3, 4};
    ASSERT_TRUE(appendWav(wav, frame, sizeof frame));
    EXPECT_EQ(contentsOf(path), "the old recording") << "until the end the old file stays whole";
    ASSERT_NE(wavBeingWritten(wav), path);
    // Copied before the close, so that the path can be checked once the file has been moved away
    // from it.
    const std::string beside = wavBeingWritten(wav);
    ASSERT_EQ(closeWav(wav, true), std::nullopt);
    const std::string now = contentsOf(path);
    // 44 + 4 = 48. This must hold before the `substr(44)` below, which throws on a shorter string.
    ASSERT_EQ(now.size(), 48u) << "a 44-byte header and one frame";
    EXPECT_EQ(now.substr(0, 4), "RIFF");
    EXPECT_EQ(now.substr(44), std::string("\x01\x02\x03\x04", 4));
    EXPECT_EQ(kindOfPath(beside), PathKind::none) << "nothing left beside";
    std::remove(path.c_str());
}

TEST(PlatformFiles, ADirectoryIsNeverReplaced) {
    Options options;
    options.output = testing::TempDir();
    // Drops a trailing separator, "/tmp/" becoming "/tmp", but leaves a lone "/" as it is.
    if (options.output.size() > 1 && (options.output.back() == '/' || options.output.back() == '\\')) options.output.pop_back();
    WavFile wav;
    const std::optional<std::string> why = openWav(wav, options);
    ASSERT_TRUE(why.has_value());
    EXPECT_NE(why->find("a directory, not a regular file"), std::string::npos) << *why;
}

}  // namespace
