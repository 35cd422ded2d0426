// A small strict JSON reader for tests that parse the peers' output back:
// objects, arrays, strings (all escapes, surrogate pairs joined, UTF-8 kept
// and checked), numbers, true, false, null. Not for anything but tests.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

struct JsonValue {
    enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
    Kind kind = Kind::kNull;
    bool boolean = false;
    double number = 0;
    std::string text;  // a string's value as UTF-8
    std::vector<JsonValue> items;
    std::map<std::string, JsonValue> members;

    bool Has(const std::string& key) const { return members.count(key) != 0; }
    const JsonValue& operator[](const std::string& key) const { return members.at(key); }
};

// Parses text as exactly one JSON value (white space around it allowed).
// False with *error saying where and what when it is not valid JSON: bad
// syntax, a raw control character in a string, invalid UTF-8, a lone
// surrogate escape, or a duplicate key.
bool ParseJson(const std::string& text, JsonValue* out, std::string* error);

}  // namespace testing_support
