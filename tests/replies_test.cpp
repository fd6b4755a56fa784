// The front end: dispatch, the reply line, and the escaping writer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "app/reply.h"
#include "support/tool_run.h"

using namespace testing_support;

namespace {

const char kUsage[] = "{\"error\":\"usage: loopwire check|create|restore\"}\n";

const Json kWorld = Json::parse(R"({"defaultOutput": 41, "files": [], "devices": [
    {"id": 41, "uid": "Speakers", "name": "Speakers", "output": [2]},
    {"id": 52, "uid": "BlackHole2ch_UID", "name": "BlackHole 2ch", "output": [2]}]})");

struct Words {
    std::vector<std::string> args;
    std::string argv0 = "loopwire";
};

std::ostream& operator<<(std::ostream& out, const Words& w) {
    out << w.argv0;
    // The brackets show where each argument begins and ends, so an empty one or a stray space can
    // be seen in a failure.
    for (const std::string& a : w.args) out << " [" << a << "]";
    return out;
}

class UnknownCommand : public ::testing::TestWithParam<Words> {};

TEST_P(UnknownCommand, GetsTheGeneralUsageReplyWithoutTouchingTheAudioSystem) {
    World world(kWorld);
    RunOptions options;
    options.argv0 = GetParam().argv0;
    ToolRun run = world.run(GetParam().args, options);
    EXPECT_EQ(run.out, kUsage);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.trace.empty()) << "the run called the audio system";
}

// The first word has to match a command exactly: other case, a space or newline at either end, a
// missing or an added letter all lead to the usage reply. In the row with "" before "check" the
// empty word decides. The last two rows change argv[0] and the reply still says loopwire, so the
// text does not follow the program's name.
INSTANTIATE_TEST_SUITE_P(Words, UnknownCommand,
                         ::testing::Values(Words{{}}, Words{{""}}, Words{{"", "check"}}, Words{{"CHECK"}},
                                           Words{{"Create"}}, Words{{"RESTORE", "41"}}, Words{{" check"}},
                                           Words{{"check "}}, Words{{"check\n"}}, Words{{"chec"}},
                                           Words{{"checks"}}, Words{{"creat"}}, Words{{"restore2", "41"}},
                                           Words{{"-check"}}, Words{{"--help"}}, Words{{"-h"}},
                                           Words{{"help"}}, Words{{"check create"}},
                                           Words{{}, "/usr/local/bin/other-name"},
                                           Words{{"nope"}, "./renamed"}));

struct Escape {
    std::string text;
    std::string encoded;
};

// Prints the encoded form, since the raw text may hold a NUL or a line break.
std::ostream& operator<<(std::ostream& out, const Escape& e) { return out << e.encoded; }

class Escaping : public ::testing::TestWithParam<Escape> {};

TEST_P(Escaping, WritesRfc8259StringsThatParseBack) {
    const std::string encoded = jsonText(GetParam().text).encoded;
    EXPECT_EQ(encoded, GetParam().encoded);
    EXPECT_EQ(Json::parse(encoded).get<std::string>(), GetParam().text);
    const std::string line = jsonObject({{"deviceName", jsonText(GetParam().text)}});
    // A reply is a single line, so a line break inside a name must come out as an escape.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(Json::parse(line)["deviceName"], GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Characters, Escaping,
    ::testing::Values(Escape{"", R"("")"}, Escape{"plain", R"("plain")"}, Escape{"a\"b", R"("a\"b")"},
                      Escape{"a\\b", R"("a\\b")"}, Escape{"\b", R"("\b")"}, Escape{"\f", R"("\f")"},
                      Escape{"\n", R"("\n")"}, Escape{"\r", R"("\r")"}, Escape{"\t", R"("\t")"},
                      Escape{"\x01", R"("\u0001")"}, Escape{"\x1F", R"("\u001f")"},
                      Escape{std::string("a\0b", 3), R"("a\u0000b")"}, Escape{"\x7F", "\"\x7F\""},
                      Escape{"a/b", R"("a/b")"}, Escape{"Caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x8E\xA7", "\"Caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x8E\xA7\""},
                      Escape{"\"\\\n\x0B", R"("\"\\\n\u000b")"}));

TEST(Replies, MembersKeepTheirOrderWithNoWhitespace) {
    // 4294967295 is the largest 32-bit id and has to print as an unsigned number; as a signed int
    // it would be -1.
    EXPECT_EQ(jsonObject({{"deviceID", jsonNumber(4294967295u)}, {"outputSet", jsonBool(false)},
                          {"blackholeUID", jsonText("x")}, {"ok", jsonBool(true)}, {"zero", jsonNumber(0)}}),
              R"({"deviceID":4294967295,"outputSet":false,"blackholeUID":"x","ok":true,"zero":0})");
    Reply error = errorReply("create failed (status -50)");
    // The raw string needs the x delimiter because its text has a parenthesis followed by a quote
    // after -50, which would end a plain one.
    EXPECT_EQ(error.text, R"x({"error":"create failed (status -50)"})x");
    EXPECT_EQ(error.kind, ReplyKind::error);
}

struct Unwritable {
    std::vector<std::string> args;
    int status;
    Json world = kWorld;
};

std::ostream& operator<<(std::ostream& out, const Unwritable& u) {
    for (const std::string& a : u.args) out << a << " ";
    return out << "-> " << u.status;
}

class UnwritableOutput : public ::testing::TestWithParam<Unwritable> {};

// The exit status tells the kind of reply even when the reply cannot be written. Writing to a pipe
// with no reader raises SIGPIPE, which by default would kill the tool before it could return that
// status.
TEST_P(UnwritableOutput, KeepsTheExitStatusOfTheReplysKind) {
    World world(GetParam().world);
    RunOptions closed;
    closed.closedStdout = true;
    ToolRun toClosedPipe = world.run(GetParam().args, closed);
    EXPECT_EQ(toClosedPipe.status, GetParam().status);
    EXPECT_EQ(toClosedPipe.err, "");
    // The pipe half has already run, so the skip loses only the second half, where each write
    // fails for lack of space.
    if (!std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "the closed pipe passed; no /dev/full here (macOS has none) for the full-device half";
    }
    RunOptions full;
    full.stdoutPath = "/dev/full";
    ToolRun toFullDevice = world.run(GetParam().args, full);
    EXPECT_EQ(toFullDevice.status, GetParam().status);
    EXPECT_EQ(toFullDevice.err, "");
}

// The two create rows differ only in their world: with devices create exits 0, with none it
// replies with an error and exits 1. A bare restore is a usage error, hence 1.
INSTANTIATE_TEST_SUITE_P(Commands, UnwritableOutput,
                         ::testing::Values(Unwritable{{"check"}, 0}, Unwritable{{"bogus"}, 1},
                                           Unwritable{{"restore"}, 1}, Unwritable{{"restore", "41"}, 0},
                                           Unwritable{{"create"}, 0},
                                           Unwritable{{"create"}, 1, Json::parse(R"({"devices": []})")}));

}  // namespace
