/*
 * Converts text between UTF-8, UTF-16 and the JSON form a world string has. Both UTF conversions
 * work through one code point at a time and give up at the first invalid sequence, so a caller
 * gets the whole text or nullopt, never a part. The JSON pair builds on them: text that has no
 * UTF-8 form is written as a list of its units, so unpaired surrogates survive a round trip
 * through the world file.
 */
#include "text.h"

// Takes the highest byte first: 0x73746F70 gives "stop". Bytes are copied as they are, printable
// or not.
std::string simaudio::detail::fourCharacters(uint32_t code) {
    std::string text(4, ' ');
    for (int i = 0; i < 4; ++i) text[static_cast<size_t>(i)] = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
    return text;
}

namespace simaudio::detail {

std::optional<std::u16string> utf16FromUtf8(const std::string& bytes) {
    std::u16string out;
    size_t i = 0;
    while (i < bytes.size()) {
        unsigned char lead = static_cast<unsigned char>(bytes[i]);
        char32_t cp;
        size_t extra;
        if (lead < 0x80) {
            cp = lead;
            extra = 0;
        } else if ((lead & 0xE0) == 0xC0) {
            cp = lead & 0x1F;
            extra = 1;
        } else if ((lead & 0xF0) == 0xE0) {
            cp = lead & 0x0F;
            extra = 2;
        } else if ((lead & 0xF8) == 0xF0) {
            cp = lead & 0x07;
            extra = 3;
        } else {
            return std::nullopt;
        }
        // i is below the size here, so the subtraction cannot wrap; a sequence cut off by the end
        // of the text is refused.
        if (extra > bytes.size() - i - 1) return std::nullopt;
        for (size_t k = 1; k <= extra; ++k) {
            unsigned char next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (next & 0x3F);
        }
        // Indexed by the number of continuation bytes: the smallest code point that needs that
        // length. C0 80 decodes to 0, below 0x80, and is refused as overlong.
        static const char32_t smallest[] = {0, 0x80, 0x800, 0x10000};
        if (cp < smallest[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        // Beyond 16 bits a surrogate pair is needed: 0x1F600 less 0x10000 is 0xF600, which gives
        // 0xD83D and 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += extra + 1;
    }
    return out;
}

std::optional<std::string> utf8FromUtf16(const std::u16string& units) {
    std::string out;
    for (size_t i = 0; i < units.size(); ++i) {
        char32_t cp = units[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate must be followed by a low one; the pair is then consumed together
            // by the extra step of i.
            if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return std::nullopt;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

nlohmann::ordered_json jsonText(const std::u16string& units) {
    if (auto utf8 = utf8FromUtf16(units)) return *utf8;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (char16_t unit : units) list.push_back(static_cast<unsigned>(unit));
    return nlohmann::ordered_json{{"utf16", list}};
}

std::optional<std::u16string> textFromJson(const nlohmann::ordered_json& value) {
    if (value.is_string()) return utf16FromUtf8(value.get<std::string>());
    // The object form must have this key alone.
    if (!value.is_object() || value.size() != 1 || !value.contains("utf16")) return std::nullopt;
    const auto& list = value["utf16"];
    if (!list.is_array()) return std::nullopt;
    std::u16string out;
    for (const auto& unit : list) {
        // Checked before the cast, which would turn 65536 into 0.
        if (!unit.is_number_integer() || unit.get<long long>() < 0 || unit.get<long long>() > 0xFFFF) {
            return std::nullopt;
        }
        out.push_back(static_cast<char16_t>(unit.get<long long>()));
    }
    return out;
}

}  // namespace simaudio::detail
