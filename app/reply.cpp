/*
 * Builds each reply as finished JSON text and prints it in one place. Values are encoded first and
 * then joined by jsonObject, which escapes keys but inserts values untouched, so a JsonValue must
 * already hold valid JSON. The kind travels beside the text and decides whether writeReply prints
 * anything.
 */
#include "app/reply.h"

#include <cstdio>

JsonValue jsonText(std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char c : text) {
        unsigned char byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[byte >> 4]);
                    out.push_back(hex[byte & 0x0F]);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
    return {std::move(out)};
}

JsonValue jsonBool(bool value) { return {value ? "true" : "false"}; }

JsonValue jsonNumber(uint32_t value) { return {std::to_string(value)}; }

JsonValue jsonCount(uint64_t value) { return {std::to_string(value)}; }

std::string jsonObject(const std::vector<std::pair<std::string_view, JsonValue>>& members) {
    std::string out = "{";
    for (const auto& [key, value] : members) {
        // Text longer than the opening brace means a member is already in, so a comma is due; no
        // members gives {}.
        if (out.size() > 1) out.push_back(',');
        out += jsonText(key).encoded;
        out.push_back(':');
        out += value.encoded;
    }
    out.push_back('}');
    return out;
}

JsonValue jsonTextList(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (const std::string& text : texts) {
        if (out.size() > 1) out.push_back(',');
        out += jsonText(text).encoded;
    }
    return {out + "]"};
}

Reply successReply(std::initializer_list<std::pair<std::string_view, JsonValue>> members) {
    return {jsonObject(members), ReplyKind::success};
}

Reply errorReply(std::string_view message) { return {jsonObject({{"error", jsonText(message)}}), ReplyKind::error}; }

Reply errorReply(std::string_view message, std::string_view detail) {
    return {jsonObject({{"error", jsonText(message)}, {"detail", jsonText(detail)}}), ReplyKind::error};
}

void writeReply(const Reply& reply) {
    // Returns before the line feed as well, so a streamed run does not get even an empty line
    // added.
    if (reply.kind == ReplyKind::streamed || reply.kind == ReplyKind::streamFailed) return;
    std::fwrite(reply.text.data(), 1, reply.text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}
