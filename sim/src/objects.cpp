/*
 * Emulates a small part of CoreFoundation: reference-counted strings, numbers, arrays and
 * dictionaries behind the C functions at the end. Create functions build a record, fill it and
 * pass it through adopt, which enters it in a process-wide registry and hands out its address as
 * the reference. Retains, releases and many accessors first look that address up, so a null,
 * foreign or released reference ends in a traced message and an abort. A released record is
 * emptied and marked dead but keeps its memory until freeAllObjects, which is how a second release
 * is recognised. Constant strings live in a separate table and take no part in counting.
 */
#include "objects.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "trace.h"
#include "text.h"

using simaudio::detail::Kind;
using simaudio::detail::Object;

namespace {

struct Registry {
    std::unordered_set<const Object*> all;  // alive and dead, until reset
    std::unordered_map<std::string, std::unique_ptr<Object>> constants;
    // Adopted objects that are not yet dead. Constants are not included, since they never pass
    // through adopt.
    long live = 0;
};

Registry& registry() {
    static Registry* instance = new Registry;  // never destroyed: exit handlers still read it
    return *instance;
}

// Last step of creation: until it runs, lookup does not know the record and the live count does
// not include it. The caller receives the one reference that refs starts with.
template <class Ref>
Ref adopt(Object* object) {
    registry().all.insert(object);
    ++registry().live;
    return reinterpret_cast<Ref>(object);
}

Object* newObject(Kind kind) {
    Object* object = new Object;
    // Object gives kind no default value, so it has to be set before anything reads it.
    object->kind = kind;
    return object;
}

// Being noreturn, it lets callers go on after a failed test without an else branch. The message is
// traced first because abort ends the process.
[[noreturn]] void crash(const char* what) {
    simaudio::detail::traceError(what);
    std::abort();
}

// Gate for operations that need a living object. It returns a usable pointer or does not return at
// all, so callers need no null test.
Object* checked(CFTypeRef ref, const char* operation) {
    if (ref == nullptr) crash((std::string(operation) + " of NULL").c_str());
    const Object* object = simaudio::detail::lookup(ref);
    if (object == nullptr) crash((std::string(operation) + " of a pointer that is no object").c_str());
    if (object->dead) {
        crash((std::string(operation) + " of an object that was already released (double release)").c_str());
    }
    // Casting const away is valid because the records are created as non-const objects; only the
    // registry and lookup hand them out as const.
    return const_cast<Object*>(object);
}

void retainRef(CFTypeRef ref) {
    Object* object = checked(ref, "CFRetain");
    if (!object->constant) ++object->refs;
}

// Drops one reference; the last one kills the object and then gives up what it held. A new object
// has refs 1, so after one CFRetain the first release leaves 1 and returns, and the second reaches
// 0.
void releaseRef(CFTypeRef ref) {
    Object* object = checked(ref, "CFRelease");
    if (object->constant) return;
    if (--object->refs > 0) return;
    object->dead = true;
    --registry().live;
    // The children are copied out first, so the object is already dead and empty when the
    // recursion runs. A container made without callbacks took no references, so held stays empty
    // and its items are left alone.
    std::vector<CFTypeRef> held;
    if (object->retains) {
        held = object->keys;
        held.insert(held.end(), object->values.begin(), object->values.end());
    }
    object->text.clear();
    object->keys.clear();
    object->values.clear();
    for (CFTypeRef child : held) releaseRef(child);
}

// Tolerant counterpart of checked: a null, unknown, dead or differently typed reference gives
// nullptr instead of an abort.
const Object* asKind(CFTypeRef ref, Kind kind) {
    const Object* object = simaudio::detail::lookup(ref);
    return object != nullptr && !object->dead && object->kind == kind ? object : nullptr;
}

// Converts units [begin, end) of a string to UTF-8. With lossByte 0 the
// conversion stops at an unpaired surrogate; otherwise the byte stands in.
// With a buffer, it stops before a character that would not fit.
CFIndex convert(const std::u16string& text, CFIndex begin, CFIndex end, UInt8 lossByte, UInt8* buffer,
                CFIndex maxBufLen, CFIndex* usedBufLen) {
    // used counts bytes written or measured, while i counts UTF-16 units. The return value is
    // units consumed, so a caller can tell how far the conversion got.
    CFIndex used = 0;
    CFIndex i = begin;
    while (i < end) {
        char32_t cp = text[static_cast<size_t>(i)];
        CFIndex units = 1;
        bool lost = false;
        // A pair counts only if both halves lie before end; a range that cuts a pair leaves its
        // first half unpaired.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < end && text[static_cast<size_t>(i + 1)] >= 0xDC00 &&
            text[static_cast<size_t>(i + 1)] <= 0xDFFF) {
            // Each half carries 10 bits above the base 0x10000. D83D DE00 gives 0x10000 + (0x3D <<
            // 10) + 0x200 = 0x1F600, which the four-byte branch below writes as F0 9F 98 80.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[static_cast<size_t>(i + 1)] - 0xDC00);
            units = 2;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            if (lossByte == 0) break;
            lost = true;
        }
        UInt8 bytes[4];
        CFIndex count;
        if (lost) {
            bytes[0] = lossByte;
            count = 1;
        } else if (cp < 0x80) {
            bytes[0] = static_cast<UInt8>(cp);
            count = 1;
        } else if (cp < 0x800) {
            bytes[0] = static_cast<UInt8>(0xC0 | (cp >> 6));
            bytes[1] = static_cast<UInt8>(0x80 | (cp & 0x3F));
            count = 2;
        } else if (cp < 0x10000) {
            // Four bits, then six, then six: 0x20AC becomes E2 82 AC.
            bytes[0] = static_cast<UInt8>(0xE0 | (cp >> 12));
            bytes[1] = static_cast<UInt8>(0x80 | ((cp >> 6) & 0x3F));
            bytes[2] = static_cast<UInt8>(0x80 | (cp & 0x3F));
            count = 3;
        } else {
            bytes[0] = static_cast<UInt8>(0xF0 | (cp >> 18));
            bytes[1] = static_cast<UInt8>(0x80 | ((cp >> 12) & 0x3F));
            bytes[2] = static_cast<UInt8>(0x80 | ((cp >> 6) & 0x3F));
            bytes[3] = static_cast<UInt8>(0x80 | (cp & 0x3F));
            count = 4;
        }
        // Without a buffer maxBufLen is ignored and the loop just measures. The test comes before
        // the copy and before both counters move, so a character is written whole or not at all.
        if (buffer != nullptr) {
            if (used + count > maxBufLen) break;
            std::memcpy(buffer + used, bytes, static_cast<size_t>(count));
        }
        used += count;
        i += units;
    }
    if (usedBufLen != nullptr) *usedBufLen = used;
    return i - begin;
}

}  // namespace

namespace simaudio::detail {

// Compares addresses without dereferencing ref, so an arbitrary pointer can be tested. Constants
// are keyed by their text, hence the linear scan for them.
const Object* lookup(CFTypeRef ref) {
    if (ref == nullptr) return nullptr;
    const Object* object = static_cast<const Object*>(ref);
    if (registry().all.count(object) != 0) return object;
    for (const auto& entry : registry().constants) {
        if (entry.second.get() == object) return object;
    }
    return nullptr;
}

CFStringRef newString(const std::u16string& text) {
    Object* object = newObject(Kind::string);
    object->text = text;
    return adopt<CFStringRef>(object);
}

CFArrayRef newStringArray(const std::vector<std::u16string>& texts) {
    Object* array = newObject(Kind::array);
    array->retains = true;
    // The array takes over the reference newString returns, so no retain is needed. For two texts
    // the live count rises by 3, and releasing the array's only reference brings it down by 3.
    for (const std::u16string& text : texts) array->values.push_back(newString(text));  // its one reference
    return adopt<CFArrayRef>(array);
}

// The value is borrowed: no reference is added for the caller. Keys that are not living strings
// are skipped.
CFTypeRef dictionaryValue(const Object& dictionary, const std::u16string& key) {
    for (size_t i = 0; i < dictionary.keys.size(); ++i) {
        const Object* k = asKind(dictionary.keys[i], Kind::string);
        if (k != nullptr && k->text == key) return dictionary.values[i];
    }
    return nullptr;
}

// Recurses into arrays and dictionaries. Null, unknown and dead references become JSON null rather
// than an abort, so items held without a retain can be described after their release.
nlohmann::ordered_json describe(CFTypeRef ref) {
    const Object* object = lookup(ref);
    if (object == nullptr || object->dead) return nullptr;
    switch (object->kind) {
        case Kind::string:
            return jsonText(object->text);
        case Kind::number:
            return nlohmann::ordered_json{{object->numberType == kCFNumberSInt32Type ? "SInt32" : "SInt64",
                                           object->number}};
        case Kind::array: {
            nlohmann::ordered_json list = nlohmann::ordered_json::array();
            for (CFTypeRef item : object->values) list.push_back(describe(item));
            return list;
        }
        case Kind::dictionary: {
            nlohmann::ordered_json map = nlohmann::ordered_json::object();
            for (size_t i = 0; i < object->keys.size(); ++i) {
                const Object* key = asKind(object->keys[i], Kind::string);
                std::string name = "(key that is no string)";
                if (key != nullptr) name = utf8FromUtf16(key->text).value_or("(key that is no valid text)");
                // Entries are stored by name, so keys that share a placeholder name end up as one
                // entry holding the last value.
                map[name] = describe(object->values[i]);
            }
            return map;
        }
    }
    return nullptr;
}

long liveCount() { return registry().live; }

// Deletes living and dead records alike, without releasing children, as each child is in the set
// itself. References from before the call must not be used afterwards; constants stay valid.
void freeAllObjects() {
    for (const Object* object : registry().all) delete object;
    registry().all.clear();
    registry().live = 0;
}

}  // namespace simaudio::detail

extern "C" {

const CFAllocatorRef kCFAllocatorDefault = nullptr;
// The create functions test just whether a callbacks pointer is null, so the address of these
// structs matters and their contents are not read here.
const CFArrayCallBacks kCFTypeArrayCallBacks = {0};
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {0};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {0};

// Equal text yields the same pointer on each call, and the reference stays valid across
// freeAllObjects. Text that utf16FromUtf8 cannot convert is stored as an empty string.
CFStringRef SimCFConstantString(const char* utf8) {
    auto& constants = registry().constants;
    auto found = constants.find(utf8);
    if (found != constants.end()) return reinterpret_cast<CFStringRef>(found->second.get());
    auto object = std::make_unique<Object>();
    object->kind = Kind::string;
    object->constant = true;
    object->text = simaudio::detail::utf16FromUtf8(utf8).value_or(std::u16string());
    // Taken before the move below, which leaves object empty. The record itself stays in place
    // when the table grows, since the table holds pointers.
    CFStringRef ref = reinterpret_cast<CFStringRef>(object.get());
    constants.emplace(utf8, std::move(object));
    return ref;
}

CFTypeRef CFRetain(CFTypeRef object) {
    retainRef(object);
    return object;
}

void CFRelease(CFTypeRef object) { releaseRef(object); }

// Type ids of the stand-in's own; the platform's are assigned at run time.
CFTypeID CFGetTypeID(CFTypeRef object) { return static_cast<CFTypeID>(checked(object, "CFGetTypeID")->kind) + 1; }

// Adds one as CFGetTypeID does, so a string, whose Kind is 0, has id 1 and an array has id 3.
CFTypeID CFStringGetTypeID(void) { return static_cast<CFTypeID>(Kind::string) + 1; }

CFTypeID CFArrayGetTypeID(void) { return static_cast<CFTypeID>(Kind::array) + 1; }

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8* bytes, CFIndex numBytes, CFStringEncoding encoding,
                                    Boolean) {
    if (encoding != kCFStringEncodingUTF8 || numBytes < 0 || (bytes == nullptr && numBytes > 0)) return nullptr;
    std::string text(reinterpret_cast<const char*>(bytes), static_cast<size_t>(numBytes));
    auto units = simaudio::detail::utf16FromUtf8(text);
    if (!units) return nullptr;
    return simaudio::detail::newString(*units);
}

CFIndex CFStringGetLength(CFStringRef string) {
    return static_cast<CFIndex>(checked(string, "CFStringGetLength")->text.size());
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
    if (encoding != kCFStringEncodingUTF8 || length < 0) return 0;
    // Three bytes per unit is the worst case: one unit needs at most 3, and a surrogate pair needs
    // 4 for two units, within the 6 allowed. No room for a terminator is included.
    return length * 3;
}

CFIndex CFStringGetBytes(CFStringRef string, CFRange range, CFStringEncoding encoding, UInt8 lossByte, Boolean,
                         UInt8* buffer, CFIndex maxBufLen, CFIndex* usedBufLen) {
    const Object* object = checked(string, "CFStringGetBytes");
    CFIndex size = static_cast<CFIndex>(object->text.size());
    // Comparing length with size - location avoids adding two caller-supplied numbers, which could
    // overflow. A location equal to size is accepted with length 0.
    if (encoding != kCFStringEncodingUTF8 || range.location < 0 || range.length < 0 ||
        range.location > size || range.length > size - range.location) {
        if (usedBufLen != nullptr) *usedBufLen = 0;
        return 0;
    }
    return convert(object->text, range.location, range.location + range.length, lossByte, buffer, maxBufLen,
                   usedBufLen);
}

Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex bufferSize, CFStringEncoding encoding) {
    const Object* object = checked(string, "CFStringGetCString");
    if (encoding != kCFStringEncodingUTF8 || buffer == nullptr || bufferSize <= 0) return false;
    CFIndex length = static_cast<CFIndex>(object->text.size());
    CFIndex used = 0;
    // One byte is held back for the terminator, and loss byte 0 makes an unpaired surrogate stop
    // the conversion. "abc" with bufferSize 3 converts 2 of 3 units and fails; size 4 succeeds.
    // After a failure the buffer may hold a partial text with no terminator.
    CFIndex converted = convert(object->text, 0, length, 0, reinterpret_cast<UInt8*>(buffer), bufferSize - 1, &used);
    if (converted != length) return false;
    buffer[used] = '\0';
    return true;
}

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void* valuePtr) {
    if (valuePtr == nullptr || (type != kCFNumberSInt32Type && type != kCFNumberSInt64Type)) return nullptr;
    Object* object = newObject(Kind::number);
    object->numberType = type;
    if (type == kCFNumberSInt32Type) {
        // The caller's variable is only 4 bytes wide here, so it is read at that width and then
        // widened with its sign.
        SInt32 value;
        std::memcpy(&value, valuePtr, sizeof value);
        object->number = value;
    } else {
        std::memcpy(&object->number, valuePtr, sizeof object->number);
    }
    return adopt<CFNumberRef>(object);
}

CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex numValues, const CFArrayCallBacks* callBacks) {
    if (numValues < 0 || (values == nullptr && numValues > 0)) return nullptr;
    Object* object = newObject(Kind::array);
    object->retains = callBacks != nullptr;
    for (CFIndex i = 0; i < numValues; ++i) {
        // A retaining array aborts on a null item, as retainRef does. An item listed twice is
        // retained twice, matching the one release per slot when the array dies.
        if (object->retains) retainRef(values[i]);
        object->values.push_back(values[i]);
    }
    return adopt<CFArrayRef>(object);
}

CFIndex CFArrayGetCount(CFArrayRef array) {
    const Object* object = checked(array, "CFArrayGetCount");
    if (object->kind != Kind::array) crash("CFArrayGetCount on an object that is no array");
    return static_cast<CFIndex>(object->values.size());
}

// Returns a borrowed reference; a caller that needs the item beyond the array's life must retain
// it.
const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index) {
    const Object* object = checked(array, "CFArrayGetValueAtIndex");
    if (object->kind != Kind::array) crash("CFArrayGetValueAtIndex on an object that is no array");
    if (index < 0 || static_cast<size_t>(index) >= object->values.size()) {
        crash("CFArrayGetValueAtIndex with an index outside the array");
    }
    return object->values[static_cast<size_t>(index)];
}

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef allocator, const void** keys, const void** values,
                                   CFIndex numValues, const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks) {
    if (numValues < 0 || ((keys == nullptr || values == nullptr) && numValues > 0)) return nullptr;
    CFMutableDictionaryRef dictionary = CFDictionaryCreateMutable(allocator, numValues, keyCallBacks, valueCallBacks);
    // Going through CFDictionarySetValue merges duplicate keys: two equal string keys with values
    // 1 and 2 leave one entry holding 2.
    for (CFIndex i = 0; i < numValues; ++i) CFDictionarySetValue(dictionary, keys[i], values[i]);
    return dictionary;
}

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex, const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks) {
    Object* object = newObject(Kind::dictionary);
    // Keys and values share one flag, so references are held only when both callback pointers are
    // given.
    object->retains = keyCallBacks != nullptr && valueCallBacks != nullptr;
    return adopt<CFMutableDictionaryRef>(object);
}

// Keys match by address or, when both are living strings, by text. On a match the stored key stays
// and the new one is not retained; otherwise the pair is appended, which keeps keys and values
// parallel.
void CFDictionarySetValue(CFMutableDictionaryRef dictionary, const void* key, const void* value) {
    Object* object = checked(dictionary, "CFDictionarySetValue");
    if (object->kind != Kind::dictionary) crash("CFDictionarySetValue on an object that is no dictionary");
    const Object* keyString = asKind(key, Kind::string);
    for (size_t i = 0; i < object->keys.size(); ++i) {
        const Object* existing = asKind(object->keys[i], Kind::string);
        bool same = object->keys[i] == key ||
                    (keyString != nullptr && existing != nullptr && existing->text == keyString->text);
        if (!same) continue;
        // The new value is retained before the old one is released because they may be the same
        // object. With refs 1, releasing first would kill it.
        if (object->retains) retainRef(value);
        CFTypeRef old = object->values[i];
        object->values[i] = value;
        if (object->retains) releaseRef(old);
        return;
    }
    if (object->retains) {
        retainRef(key);
        retainRef(value);
    }
    object->keys.push_back(key);
    object->values.push_back(value);
}

}  // extern "C"
