// A private audio server for the tests of the PulseAudio build: PulseAudio
// itself, or PipeWire with pipewire-pulse, headless, with two null sinks of
// different rates and no sound card, in a folder of its own. It is started in
// a process group of its own and stopped by its pid. Players are `pacat`
// processes fed by a sine writer, one process per sound, so that pids can be
// left out.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/tool_run.h"

namespace testing_support {

enum class ServerKind { pulseaudio, pipewire };

inline const char* serverName(ServerKind kind) { return kind == ServerKind::pulseaudio ? "PulseAudio" : "PipeWire"; }

// Whether a program is on the PATH.
inline bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        if (::access((folder + "/" + program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// What it takes to run a server of this kind here, or why it cannot run.
inline std::optional<std::string> serverMissing(ServerKind kind) {
    const std::vector<std::string> programs =
        kind == ServerKind::pulseaudio ? std::vector<std::string>{"pulseaudio", "pactl", "pacat"}
                                       : std::vector<std::string>{"pipewire", "wireplumber", "pipewire-pulse",
                                                                  "dbus-run-session", "pactl", "pacat"};
    for (const std::string& program : programs) {
        if (!onPath(program)) return program + " is not installed";
    }
    return std::nullopt;
}

class AudioServer {
public:
    // `stockRates`: PulseAudio's own rates (44.1 kHz, and 48 kHz as the
    // alternate it may switch an idle sink to for a stream that asks for
    // it), not the pinned ones the other cases run on.
    explicit AudioServer(ServerKind kind, bool stockRates = false) : kind_(kind), stockRates_(stockRates) {
        runtime_ = dir_.file("run");
        ::mkdir(runtime_.c_str(), 0700);
        socket_ = kind == ServerKind::pulseaudio ? runtime_ + "/native" : runtime_ + "/pulse/native";
    }
    ~AudioServer() {
        stopPlayers();
        stop();
    }
    AudioServer(const AudioServer&) = delete;
    AudioServer& operator=(const AudioServer&) = delete;

    // The environment a client of this server runs with, and nothing else.
    std::vector<std::string> environment() const {
        std::vector<std::string> env = {"PULSE_SERVER=unix:" + socket_, "XDG_RUNTIME_DIR=" + runtime_,
                                        "HOME=" + dir_.path(), "PATH=/usr/bin:/bin"};
        // pipewire-pulse puts its socket in PULSE_RUNTIME_PATH when it is set.
        if (kind_ == ServerKind::pulseaudio) env.push_back("PULSE_RUNTIME_PATH=" + runtime_);
        return env;
    }
    const TempDir& dir() const { return dir_; }

    // Starts it and waits for it to answer, its sinks made; false if it
    // never answered.
    bool start() {
        if (kind_ == ServerKind::pulseaudio) {
            // Each sink keeps its own rate: PulseAudio would otherwise switch
            // an idle 44.1 kHz sink to 48 kHz for a 48 kHz stream.
            const std::string config = dir_.file(".config");
            ::mkdir(config.c_str(), 0700);
            ::mkdir((config + "/pulse").c_str(), 0700);
            if (!stockRates_) {
                std::ofstream(config + "/pulse/daemon.conf") << "alternate-sample-rate = 44100\navoid-resampling = no\n";
            }
            std::ofstream(dir_.file("server.pa"))
                << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket_ << "\n"
                << "load-module module-null-sink sink_name=fast rate=48000 channels=2\n"
                << "load-module module-null-sink sink_name=slow rate=44100 channels=2\n"
                << "set-default-sink fast\n";
            pid_ = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                          "--file=" + dir_.file("server.pa")},
                         dir_.file("server.log"), true);
        } else {
            pid_ = spawn({"dbus-run-session", "--", "sh", "-c",
                          "pipewire & sleep 0.2; wireplumber & pipewire-pulse & wait"},
                         dir_.file("server.log"), true);
        }
        if (!answers()) return false;
        if (kind_ == ServerKind::pipewire) {
            pactl({"load-module", "module-null-sink", "sink_name=fast", "rate=48000", "channels=2"});
            pactl({"load-module", "module-null-sink", "sink_name=slow", "rate=44100", "channels=2"});
        }
        return reset();
    }

    // Both sinks there and `fast` the default, no player left: the state each
    // case starts from.
    bool reset() {
        stopPlayers();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            const std::string sinks = pactl({"list", "short", "sinks"});
            for (const char* sink : {"fast", "slow"}) {
                if (sinks.find(std::string("\t") + sink + "\t") == std::string::npos) {
                    pactl({"load-module", "module-null-sink", std::string("sink_name=") + sink,
                           std::string("rate=") + (sink == std::string("fast") ? "48000" : "44100"), "channels=2"});
                }
            }
            pactl({"set-default-sink", "fast"});
            if (pactl({"get-default-sink"}).rfind("fast", 0) == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // The server's process group, ended by its pid.
    void stop(int signal = SIGTERM) {
        if (pid_ <= 0) return;
        ::kill(-pid_, signal);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= until) {
                ::kill(-pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(-pid_, SIGKILL);  // what is left of the group
        pid_ = -1;
    }

    // The whole server stopped where it stands, as a hung one is: it
    // neither answers nor hangs up. `stop` ends it.
    void hang() {
        if (pid_ > 0) ::kill(-pid_, SIGSTOP);
    }

    // Runs pactl against it; what it printed.
    std::string pactl(const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {"pactl"};
        argv.insert(argv.end(), args.begin(), args.end());
        const std::string out = dir_.file("pactl.out");
        const pid_t pid = spawn(argv, out, false);
        int status = 0;
        ::waitpid(pid, &status, 0);
        std::string text = readText(out);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "";
    }

    // A player: a process that writes a sine of `hz` at `dbfs` (48 kHz
    // stereo float), and a full-scale click every `clickEveryMs` when that
    // is not 0, into its child, a pacat playing on the default sink. Its
    // pid is the writer's (the parent); pacat's is `child`.
    struct Player {
        pid_t pid = -1;
        pid_t child = -1;
    };
    Player play(double hz, double dbfs, int clickEveryMs = 0) {
        Player player;
        int ready[2];
        if (::pipe(ready) != 0) return player;
        player.pid = ::fork();
        if (player.pid == 0) {
            ::close(ready[0]);
            int audio[2];
            if (::pipe(audio) != 0) ::_exit(1);
            const pid_t pacat = spawnWith({"pacat", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                                           "--latency-msec=60", "--client-name=player"},
                                          "/dev/null", false, audio[0]);
            ::close(audio[0]);
            (void)!::write(ready[1], &pacat, sizeof pacat);
            ::close(ready[1]);
            const double amplitude = std::pow(10.0, dbfs / 20);
            std::vector<float> block(2 * 960);
            for (uint64_t frame = 0;; frame += 960) {
                for (size_t f = 0; f < 960; ++f) {
                    float v = static_cast<float>(amplitude * std::sin(2 * 3.14159265358979323846 * hz *
                                                                       static_cast<double>(frame + f) / 48000));
                    if (clickEveryMs > 0 && (frame + f) % (static_cast<uint64_t>(clickEveryMs) * 48) == 0) v = 0.9f;
                    block[2 * f] = block[2 * f + 1] = v;
                }
                if (::write(audio[1], block.data(), block.size() * sizeof(float)) <= 0) ::_exit(0);
            }
        }
        ::close(ready[1]);
        if (::read(ready[0], &player.child, sizeof player.child) != sizeof player.child) player.child = -1;
        ::close(ready[0]);
        players_.push_back(player);
        return player;
    }
    // A player that is a program of its own, `argv`, with no input.
    Player playProgram(const std::vector<std::string>& argv) {
        Player player;
        player.pid = player.child = spawn(argv, "/dev/null", false);
        players_.push_back(player);
        return player;
    }
    // Waits until every player's stream is on the server.
    bool playersHeard() const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            const std::string inputs = pactl({"list", "sink-inputs"});
            bool all = true;
            for (const Player& player : players_) {
                all = all && inputs.find("application.process.id = \"" + std::to_string(player.child) + "\"") !=
                                 std::string::npos;
            }
            if (all) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    void stopPlayers() {
        for (const Player& player : players_) {
            for (pid_t pid : {player.child, player.pid}) {
                if (pid <= 0) continue;
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
        players_.clear();
    }

private:
    // Waits for `pactl info` to answer.
    bool answers() const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < until) {
            if (!pactl({"info"}).empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    pid_t spawn(const std::vector<std::string>& argv, const std::string& out, bool group) const {
        return spawnWith(argv, out, group, -1);
    }
    // Runs argv with the server's environment, its output to `out`, standard
    // input from `input` (or nothing); in a process group of its own when
    // `group` says so.
    pid_t spawnWith(const std::vector<std::string>& argv, const std::string& out, bool group, int input) const {
        std::vector<std::string> args = argv, env = environment();
        std::vector<char*> cargs, cenv;
        for (std::string& a : args) cargs.push_back(a.data());
        for (std::string& e : env) cenv.push_back(e.data());
        cargs.push_back(nullptr);
        cenv.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (group) {
                ::setpgid(0, 0);
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // a test that dies takes its server along
            }
            const int in = input >= 0 ? input : ::open("/dev/null", O_RDONLY);
            const int to = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(in, 0);
            ::dup2(to, 1);
            ::dup2(to, 2);
            ::execvpe(args[0].c_str(), cargs.data(), cenv.data());
            ::_exit(127);
        }
        return pid;
    }

    ServerKind kind_;
    bool stockRates_ = false;
    TempDir dir_;
    std::string runtime_, socket_;
    pid_t pid_ = -1;
    std::vector<Player> players_;
};

}  // namespace testing_support
