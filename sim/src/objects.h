// CoreFoundation objects of the stand-in: one record type for every kind,
// a registry of every object made in the current run, and the live count.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "simaudio/CoreFoundation.h"

namespace simaudio::detail {

enum class Kind { string, number, array, dictionary };

struct Object {
    Kind kind;
    long refs = 1;
    bool constant = false;
    bool dead = false;
    std::u16string text;                 // string
    CFNumberType numberType = 0;         // number
    SInt64 number = 0;                   // number
    bool retains = false;                // array, dictionary
    std::vector<CFTypeRef> keys;         // dictionary keys
    std::vector<CFTypeRef> values;       // array items, dictionary values
};

// The object behind a reference made by this stand-in, or nullptr for any
// other pointer. Dead objects are returned too: check `dead`.
const Object* lookup(CFTypeRef ref);

// Makes a new string object holding the given UTF-16 text; the caller owns it.
CFStringRef newString(const std::u16string& text);

// Makes a new array that holds a new string for each text; the caller owns
// the array, which owns the strings.
CFArrayRef newStringArray(const std::vector<std::u16string>& texts);

// The value stored under a string key, or nullptr.
CFTypeRef dictionaryValue(const Object& dictionary, const std::u16string& key);

// The object as JSON, the way the trace shows a description.
nlohmann::ordered_json describe(CFTypeRef ref);

long liveCount();
void freeAllObjects();

}  // namespace simaudio::detail

// The opaque types of the public header are the one record type.
struct SimCFString : simaudio::detail::Object {};
struct SimCFNumber : simaudio::detail::Object {};
struct SimCFArray : simaudio::detail::Object {};
struct SimCFDictionary : simaudio::detail::Object {};
