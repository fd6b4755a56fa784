// UTF-8 and UTF-16 conversions of the stand-in, and the JSON form of a
// world string.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace simaudio::detail {

// Strict UTF-8 to UTF-16; nullopt for bytes that are not valid UTF-8.
std::optional<std::u16string> utf16FromUtf8(const std::string& bytes);

// Strict UTF-16 to UTF-8; nullopt when the text holds an unpaired surrogate.
std::optional<std::string> utf8FromUtf16(const std::u16string& units);

// A world string value: a JSON string, or {"utf16": [units]} when the text
// is no valid Unicode.
nlohmann::ordered_json jsonText(const std::u16string& units);

// A four-character code as its four characters.
std::string fourCharacters(uint32_t code);

// The reverse of jsonText; nullopt when the value is neither form.
std::optional<std::u16string> textFromJson(const nlohmann::ordered_json& value);

}  // namespace simaudio::detail
