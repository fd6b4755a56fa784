// Replies: one JSON object on one line, and the one writer that builds them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A streamed run (capture) has written everything itself by the time it
// returns: its kind says only the exit status.
enum class ReplyKind { success, error, streamed, streamFailed };

struct Reply {
    std::string text;  // the JSON object, without the line feed
    ReplyKind kind;
};

// One encoded JSON value.
struct JsonValue {
    std::string encoded;
};

// A JSON string holding `text`, escaped as RFC 8259 asks: quotation mark,
// reverse solidus and U+0000 to U+001F escaped, everything else as itself.
JsonValue jsonText(std::string_view text);
JsonValue jsonBool(bool value);
JsonValue jsonNumber(uint32_t value);
JsonValue jsonCount(uint64_t value);

// A compact object with its members in the order given.
std::string jsonObject(const std::vector<std::pair<std::string_view, JsonValue>>& members);
// A compact array of strings.
JsonValue jsonTextList(const std::vector<std::string>& texts);

Reply successReply(std::initializer_list<std::pair<std::string_view, JsonValue>> members);
// {"error":"<message>"}
Reply errorReply(std::string_view message);
// {"error":"<message>","detail":"<detail>"}: which argument, and what is wrong with it.
Reply errorReply(std::string_view message, std::string_view detail);

// Writes the reply and its line feed to standard output and flushes it (a
// streamed reply writes nothing). A failed write is not reported: the exit
// status follows the reply's kind.
void writeReply(const Reply& reply);
