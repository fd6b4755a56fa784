// The shipped examples and the installation, as a developer of a caller
// would use them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <fstream>

#include "support/tool_run.h"

using namespace testing_support;

namespace {

const std::string kSource = LOOPWIRE_SOURCE_DIR;

struct Cycle {
    const char* world;
    std::string out;
};

std::ostream& operator<<(std::ostream& out, const Cycle& c) { return out << c.world; }

class ExampleCycle : public ::testing::TestWithParam<Cycle> {};

TEST_P(ExampleCycle, PrintsEachReplyAsItComes) {
    const std::string world = kSource + "/examples/worlds/" + GetParam().world;
    const std::string before = readText(world);
    Output out = shell("bash " + kSource + "/examples/cycle.sh " + toolPath() + " " + world + " 2>&1");
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.text, GetParam().out);
    EXPECT_EQ(readText(world), before) << "the script changed the example world";
}

INSTANTIATE_TEST_SUITE_P(
    Worlds, ExampleCycle,
    ::testing::Values(
        Cycle{"basic.json",
              "$ loopwire check\n{\"installed\":true,\"deviceUID\":\"BlackHole2ch_UID\",\"deviceName\":\"BlackHole 2ch\"}\n"
              "$ loopwire create\n{\"deviceID\":100,\"originalOutputID\":41,\"blackholeUID\":\"BlackHole2ch_UID\",\"outputSet\":true}\n"
              "$ loopwire restore 41 100\n{\"success\":true}\n"},
        Cycle{"default-is-aggregate.json",
              "$ loopwire check\n{\"installed\":true,\"deviceUID\":\"BlackHole2ch_UID\",\"deviceName\":\"BlackHole 2ch\"}\n"
              "$ loopwire create\n{\"deviceID\":100,\"originalOutputID\":41,\"blackholeUID\":\"BlackHole2ch_UID\",\"outputSet\":true}\n"
              "$ loopwire restore 41 100\n{\"success\":true}\n"},
        Cycle{"multi-output.json",  // the user's Multi-Output Device, named after BlackHole, given back
              "$ loopwire check\n{\"installed\":true,\"deviceUID\":\"BlackHole2ch_UID\",\"deviceName\":\"BlackHole 2ch\"}\n"
              "$ loopwire create\n{\"deviceID\":100,\"originalOutputID\":70,\"blackholeUID\":\"BlackHole2ch_UID\",\"outputSet\":true}\n"
              "$ loopwire restore 70 100\n{\"success\":true}\n"},
        Cycle{"blackhole-missing.json",
              "$ loopwire check\n{\"installed\":false,\"deviceUID\":\"\",\"deviceName\":\"\"}\n"
              "$ loopwire create\n{\"error\":\"BlackHole not found\"}\n(create failed with exit status 1; nothing to restore)\n"},
        Cycle{"audio-system-down.json",  // and not a word on standard error
              "$ loopwire check\n{\"installed\":false,\"deviceUID\":\"\",\"deviceName\":\"\"}\n"
              "$ loopwire create\n{\"error\":\"BlackHole not found\"}\n(create failed with exit status 1; nothing to restore)\n"},
        Cycle{"failing-create.json",
              "$ loopwire check\n{\"installed\":true,\"deviceUID\":\"BlackHole2ch_UID\",\"deviceName\":\"BlackHole 2ch\"}\n"
              "$ loopwire create\n{\"error\":\"create failed (status -50)\"}\n(create failed with exit status 1; nothing to restore)\n"},
        Cycle{"refused-default-output.json",
              "$ loopwire check\n{\"installed\":true,\"deviceUID\":\"BlackHole2ch_UID\",\"deviceName\":\"BlackHole 2ch\"}\n"
              "$ loopwire create\n{\"deviceID\":53,\"originalOutputID\":41,\"blackholeUID\":\"BlackHole2ch_UID\",\"outputSet\":false}\n"
              "$ loopwire restore 41 53\n{\"success\":true}\n"}),
    [](const auto& info) {
        std::string name;
        for (char c : std::string(info.param.world)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

TEST(Examples, EveryExampleWorldGivesOneReplyLinePerCommand) {
    for (const auto& entry : std::filesystem::directory_iterator(kSource + "/examples/worlds")) {
        SCOPED_TRACE(entry.path().string());
        World world(Json::object());
        std::filesystem::copy_file(entry.path(), world.worldPath(), std::filesystem::copy_options::overwrite_existing);
        const bool slow = readText(entry.path().string()).find("\"delaysMs\"") != std::string::npos;
        for (const char* command : {"check", "create"}) {
            if (slow && std::string(command) == "create") continue;  // below
            ToolRun run = world.run({command});
            EXPECT_EQ(run.out.find('\n'), run.out.size() - 1);
            EXPECT_TRUE(Json::accept(run.out)) << run.out;
            EXPECT_EQ(run.err, "");
        }
    }
}

// The slow world is for a caller's time-out: check answers at once, create
// does not, and a create killed by its caller's time-out changes nothing.
// Each example command of the guides, as written there, run where a reader
// runs it: the repository's top, with build/loopwire the tool on the
// simulated audio system (on a Mac too, where the real one stays out of it).
struct DocCommand {
    const char* doc;
    std::string command;   // the lines as the guide has them
    int status;
    std::string expect;    // in what it wrote, standard error included
};

TEST(Docs, EveryExampleCommandRunsAsWritten) {
    TempDir top;
    std::filesystem::create_directory(top.file("build"));
    std::filesystem::create_symlink(toolPath(), top.file("build/loopwire-simulated"));
    std::filesystem::create_directory_symlink(kSource + "/examples", top.file("examples"));
    const DocCommand commands[] = {
        {"README.md",
         "cp examples/worlds/meeting.json /tmp/meeting.json\n"
         "LOOPWIRE_SIM_WORLD=/tmp/meeting.json ./build/loopwire-simulated capture --levels --exclude-tree 700 | head -c 2000000 "
         ">/dev/null",
         0, "\"event\":\"level\",\"frame\":0,\"peakDb\":[-12.0,-12.0]"},
        {"README.md", "examples/cycle.sh ./build/loopwire-simulated examples/worlds/default-is-aggregate.json", 0,
         "$ loopwire restore 41 100\n{\"success\":true}\n"},
        {"docs/simulated-audio.md",
         "cp examples/worlds/basic.json /tmp/world.json\nLOOPWIRE_SIM_WORLD=/tmp/world.json ./build/loopwire-simulated create", 0,
         "{\"deviceID\":100,\"originalOutputID\":41,\"blackholeUID\":\"BlackHole2ch_UID\",\"outputSet\":true}\n"},
        {"docs/simulated-audio.md",
         "LOOPWIRE_SIM_WORLD=/tmp/world.json LOOPWIRE_SIM_TRACE=/tmp/trace.jsonl ./build/loopwire-simulated create", 0,
         "\"originalOutputID\":41"},
        {"docs/simulated-audio.md", "LOOPWIRE_SIM_WORLD=worlds/basic.jsn ./build/loopwire-simulated check", 0,
         "loopwire (simulated audio system): worlds/basic.jsn: no such file; every audio call answers 'stop'\n"},
    };
    for (const DocCommand& each : commands) {
        SCOPED_TRACE(each.command);
        EXPECT_THAT(readText(kSource + "/" + each.doc), ::testing::HasSubstr(each.command)) << "not as " << each.doc << " has it";
        Output out = shell("cd " + top.path() + " && (\n" + each.command + "\n) 2>&1");
        EXPECT_EQ(out.status, each.status) << out.text;
        EXPECT_THAT(out.text, ::testing::HasSubstr(each.expect));
    }
}

TEST(Examples, SlowAudioSystemHoldsCreateButNotCheck) {
    World world(Json::parse(readText(kSource + "/examples/worlds/slow-audio-system.json")));
    const std::string before = world.readFile();
    EXPECT_EQ(world.run({"check"}).status, 0);
    RunOptions options;
    options.alarmSeconds = 2;  // the caller's time-out
    ToolRun create = world.run({"create"}, options);
    EXPECT_EQ(create.status, -1);
    EXPECT_EQ(create.out, "");
    EXPECT_EQ(world.readFile(), before);
}

TEST(Examples, CycleFindsTheToolOnThePath) {
    TempDir bin;  // the simulated tool as `loopwire`, and nothing else of the build
    std::filesystem::create_symlink(toolPath(), bin.file("loopwire"));
    Output out = shell("PATH=" + bin.path() + ":/usr/bin:/bin bash " + kSource + "/examples/cycle.sh 2>&1");
    EXPECT_EQ(out.status, 0);
    EXPECT_THAT(out.text, ::testing::HasSubstr("$ loopwire restore 41 100\n{\"success\":true}\n"));
}

// A mistake in how the script is called is named, and nothing runs.
TEST(Examples, CycleNamesAMissingToolOrWorldAndFails) {
    TempDir empty;
    struct Mistake {
        std::string command;
        std::string message;
    };
    for (const Mistake& m :
         {Mistake{"PATH=" + empty.path() + ":/usr/bin:/bin bash " + kSource + "/examples/cycle.sh",
                  "no loopwire on the PATH: name the built tool"},
          Mistake{"bash " + kSource + "/examples/cycle.sh " + empty.file("loopwire"), "no such program"},
          Mistake{"bash " + kSource + "/examples/cycle.sh " + toolPath() + " " + empty.file("basic.jsn"),
                  empty.file("basic.jsn") + ": no such world file"}}) {
        SCOPED_TRACE(m.command);
        Output out = shell(m.command + " 2>&1");
        EXPECT_EQ(out.status, 2);
        EXPECT_THAT(out.text, ::testing::HasSubstr(m.message));
        EXPECT_THAT(out.text, ::testing::Not(::testing::HasSubstr("$ loopwire")));
    }
}

// A tool that is not on the simulated audio system (the CoreAudio build) is
// refused without --real before it runs anything but check.
TEST(Examples, CycleRefusesARealToolWithoutBeingAsked) {
    TempDir bin;
    const std::string fake = bin.file("loopwire");
    std::ofstream(fake) << "#!/bin/sh\necho \"$1\" >>" << bin.file("calls") << "\necho '{\"success\":true}'\n";
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    Output refused = shell("bash " + kSource + "/examples/cycle.sh " + fake + " 2>&1");
    EXPECT_EQ(refused.status, 2);
    EXPECT_THAT(refused.text, ::testing::HasSubstr("pass --real"));
    EXPECT_EQ(readText(bin.file("calls")), "check\n");

    Output real = shell("bash " + kSource + "/examples/cycle.sh --real " + fake + " 2>&1");
    EXPECT_EQ(real.status, 0);
    EXPECT_THAT(real.text, ::testing::StartsWith("This run changes this Mac's real audio setup"));
    // A check that only reads tells first whether the tool is the simulated one.
    EXPECT_EQ(readText(bin.file("calls")), "check\ncheck\ncheck\ncreate\nrestore\n");

    // --real with the simulated tool says that nothing real changes.
    Output simulated = shell("LOOPWIRE_SIM_WORLD= bash " + kSource + "/examples/cycle.sh --real " + toolPath() + " 2>&1");
    EXPECT_EQ(simulated.status, 0);
    EXPECT_THAT(simulated.text, ::testing::StartsWith(toolPath() + " runs on the simulated audio system: nothing real"));
    EXPECT_THAT(simulated.text, ::testing::Not(::testing::HasSubstr("this Mac")));
}

// Text as a terminal shows it: each "x, backspace, y" is y.
std::string withoutOverstrikes(const std::string& text) {
    std::string plain;
    for (char c : text) {
        if (c == '\b') {
            if (!plain.empty()) plain.pop_back();
        } else {
            plain += c;
        }
    }
    return plain;
}

TEST(Install, PutsTheToolAndItsManualPageUnderThePrefix) {
    TempDir prefix;
    Output out = shell("cmake --install " + std::string(LOOPWIRE_BINARY_DIR) + " --prefix " + prefix.path() + " 2>&1");
    ASSERT_EQ(out.status, 0) << out.text;
    const std::string tool = prefix.path() + "/bin/loopwire";
    const std::string page = prefix.path() + "/share/man/man1/loopwire.1";
    ASSERT_TRUE(std::filesystem::exists(tool));
    ASSERT_TRUE(std::filesystem::exists(page));
    if (LOOPWIRE_SHIPS_SIMULATED) {  // the CoreAudio tool is left to coreaudio_check
        EXPECT_EQ(shell(tool + " check").text,
                  "{\"installed\":true,\"deviceUID\":\"BlackHole2ch_UID\",\"deviceName\":\"BlackHole 2ch\"}\n");
    }
    EXPECT_THAT(readText(page), ::testing::HasSubstr("\"loopwire " LOOPWIRE_VERSION "\""));
    // The installed guides link to each other as in the repository.
    const std::filesystem::path doc = prefix.path() + "/share/doc/loopwire";
    const std::regex link(R"(\]\(([^)#:]+)(#[^)]*)?\))");
    for (const char* guide : {"README.md", "clients/node/README.md", "docs/capture.md", "docs/simulated-audio.md",
                              "docs/real-audio.md", "docs/development.md", "docs/swift.md", "docs/electron.md"}) {
        const std::string text = readText((doc / guide).string());
        ASSERT_FALSE(text.empty()) << guide;
        for (std::sregex_iterator it(text.begin(), text.end(), link), end; it != end; ++it) {
            EXPECT_TRUE(std::filesystem::exists((doc / guide).parent_path() / (*it)[1].str()))
                << guide << " links to " << (*it)[1] << ", which is not installed";
        }
    }
    if (shell("command -v man >/dev/null").status != 0) GTEST_SKIP() << "no man to render the page";
    // A path with a slash is read as a file by man-db and by macOS's man alike.
    // macOS's man writes bold text as overstrikes (c, backspace, c) into
    // pipes too; man-db does so when told to keep the formatting. Either way
    // the headings are read with the overstrikes taken out.
    Output rendered = shell("MAN_KEEP_FORMATTING=1 MANPAGER=cat MANWIDTH=80 man " + page + " 2>&1");
    EXPECT_EQ(rendered.status, 0);
    const std::string plain = withoutOverstrikes(rendered.text);
    for (const char* section : {"SYNOPSIS", "COMMANDS", "OPERANDS OF RESTORE", "EXIT STATUS", "FILES", "EXAMPLES",
                                "NON-APPLE BUILDS", "LOOPWIRE_SIM_WORLD", "LOOPWIRE_SIM_TRACE"}) {
        EXPECT_THAT(plain, ::testing::HasSubstr(section));
    }
}

TEST(Install, ReleaseArchiveUnpacksIntoItsOwnFolderUnderTheBuild) {
    const std::string build = LOOPWIRE_BINARY_DIR;
    std::filesystem::remove_all(build + "/packages");
    TempDir cwd;  // cpack run from elsewhere writes nothing there
    Output packed = shell("cd " + cwd.path() + " && cpack --config " + build + "/CPackConfig.cmake 2>&1");
    ASSERT_EQ(packed.status, 0) << packed.text;
    EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
    std::string archive;
    for (const auto& entry : std::filesystem::directory_iterator(build + "/packages")) {
        if (entry.path().extension() == ".gz") archive = entry.path().string();
    }
    const std::string name = std::filesystem::path(archive).filename().string();
    ASSERT_THAT(name, ::testing::MatchesRegex("loopwire-" LOOPWIRE_VERSION "-[a-z]+-[A-Za-z0-9_]+\\.tar\\.gz"));
    const std::string folder = name.substr(0, name.size() - std::string(".tar.gz").size());
    Output listing = shell("tar -tzf " + archive + " | grep -v '/$' | LC_ALL=C sort");
    const std::string doc = folder + "/share/doc/loopwire/";
    EXPECT_EQ(listing.text, folder + "/bin/loopwire\n" + doc + "CHANGELOG.md\n" + doc + "LICENSE\n" + doc +
                                "README.md\n" + doc + "clients/node/README.md\n" + doc + "docs/capture.md\n" + doc +
                                "docs/development.md\n" + doc + "docs/electron.md\n" + doc + "docs/real-audio.md\n" + doc +
                                "docs/simulated-audio.md\n" +
                                doc + "docs/swift.md\n" + folder +
                                "/share/man/man1/loopwire.1\n");
    TempDir unpacked;
    ASSERT_EQ(shell("tar -xzf " + archive + " -C " + unpacked.path()).status, 0);
    const std::string tool = unpacked.path() + "/" + folder + "/bin/loopwire";
    if (LOOPWIRE_ON_APPLE) {
        // Stripped: no debug map (the OSO entries that lead to the object files).
        Output symbols = shell("nm -a " + tool + " 2>&1");
        EXPECT_EQ(symbols.status, 0) << symbols.text;
        EXPECT_THAT(symbols.text, ::testing::Not(::testing::HasSubstr(" OSO "))) << symbols.text.substr(0, 400);
    } else {
        // Stripped: no symbol table and no debug information are left.
        Output symbols = shell("nm " + tool + " 2>&1");
        EXPECT_THAT(symbols.text, ::testing::HasSubstr("no symbols")) << symbols.text.substr(0, 200);
    }
    std::filesystem::remove_all(build + "/packages");
}

// --version says what the tool is without asking the audio system: no
// world loaded, no trace, further words ignored; every other word with a
// dash keeps the usage reply.
TEST(Install, VersionSaysWhatTheToolIs) {
    World world(Json::object());
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"}, {"--version", "check"}}) {
        ToolRun run = world.run(args);
        EXPECT_EQ(run.out, "{\"version\":\"" LOOPWIRE_VERSION "\",\"audio\":\"simulated\"}\n");
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(run.trace.empty()) << "the audio system was asked";
    }
    EXPECT_FALSE(std::filesystem::exists(world.worldPath() + ".lock")) << "the world was loaded";
    for (const char* word : {"--help", "-h", "--versions"}) {
        ToolRun run = world.run({word});
        EXPECT_EQ(run.out, "{\"error\":\"usage: loopwire check|create|restore\"}\n") << word;
        EXPECT_EQ(run.status, 1);
    }
}

// One version, the CMake project's: the tool's --version (above), the client
// package, each platform package, the client's pins of them, their lock, and
// the formula say the same. scripts/npm-pack.sh refuses a packed tool whose
// --version says another.
TEST(Install, OneVersionEverywhere) {
    const Json package = Json::parse(readText(kSource + "/clients/node/package.json"));
    EXPECT_EQ(package["version"], LOOPWIRE_VERSION);
    const Json lock = Json::parse(readText(kSource + "/clients/node/package-lock.json"));
    EXPECT_EQ(lock["version"], LOOPWIRE_VERSION);
    EXPECT_EQ(lock["packages"][""]["version"], LOOPWIRE_VERSION);
    std::vector<std::string> platforms;
    for (const auto& entry : std::filesystem::directory_iterator(kSource + "/packages")) {
        const Json platform = Json::parse(readText(entry.path().string() + "/package.json"));
        const std::string name = platform["name"];
        platforms.push_back(name);
        EXPECT_EQ(platform["version"], LOOPWIRE_VERSION) << name;
        EXPECT_EQ(package["optionalDependencies"].value(name, ""), LOOPWIRE_VERSION) << name;
        EXPECT_EQ(lock["packages"].value("node_modules/" + name, Json::object()).value("version", ""), LOOPWIRE_VERSION)
            << name;
    }
    EXPECT_EQ(platforms.size(), 3u);
    EXPECT_EQ(package["optionalDependencies"].size(), platforms.size()) << package["optionalDependencies"].dump();
    EXPECT_THAT(readText(kSource + "/Formula/loopwire.rb"), ::testing::HasSubstr("/tags/v" LOOPWIRE_VERSION ".tar.gz"));
}

}  // namespace

// The fuzz build needs clang: any other compiler is refused at configure
// time, with a line that says what to do, not late in the build.
TEST(Configure, RefusesTheFuzzBuildWithAnotherCompiler) {
    if (LOOPWIRE_ON_APPLE) GTEST_SKIP() << "g++ is Apple's clang on a Mac";
    if (shell("command -v g++ >/dev/null").status != 0) GTEST_SKIP() << "no g++ here";
    TempDir build;
    Output out = shell("cmake -S " + kSource + " -B " + build.path() +
                       " -DCMAKE_CXX_COMPILER=g++ -DLOOPWIRE_FUZZ=ON -DLOOPWIRE_BUILD_TESTS=OFF 2>&1");
    EXPECT_NE(out.status, 0);
    EXPECT_THAT(out.text, ::testing::HasSubstr("LOOPWIRE_FUZZ needs clang with libFuzzer"));
    EXPECT_THAT(out.text, ::testing::HasSubstr("use the fuzz preset"));
}
