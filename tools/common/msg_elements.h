// Taking a V2 message's bytes apart without the library's reading side, for
// the tools that keep and compare raw messages: every element is a 32-bit
// little-endian length and that many bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/byte_order.h"

namespace tools {

inline std::uint32_t Le32At(const std::string& bytes, std::size_t at) {
    return platform::LoadLE32(bytes.data() + at);
}

// The data of the element at *at, moving *at past it; false when it runs past
// the end.
inline bool NextElement(const std::string& bytes, std::size_t* at, std::string* data) {
    if (*at > bytes.size() || bytes.size() - *at < 4) return false;
    const std::uint32_t n = Le32At(bytes, *at);
    if (bytes.size() - *at - 4 < n) return false;
    *data = bytes.substr(*at + 4, n);
    *at += 4 + n;
    return true;
}

// All elements; false when the bytes do not tile into elements exactly.
inline bool SplitElements(const std::string& bytes, std::vector<std::string>* elements) {
    std::size_t at = 0;
    std::string data;
    while (at < bytes.size()) {
        if (!NextElement(bytes, &at, &data)) return false;
        elements->push_back(std::move(data));
    }
    return true;
}

// The UTF-16LE units of an element's data (an odd last byte is left out).
inline std::u16string Utf16Units(const std::string& data) {
    return platform::Utf16LeUnits(data.data(), data.size());
}

inline std::filesystem::path PathFromUtf8(const std::string& utf8) {
    const auto* p = reinterpret_cast<const char8_t*>(utf8.data());
    return std::filesystem::path(std::u8string(p, p + utf8.size()));
}

inline std::string Utf8FromPath(const std::filesystem::path& path) {
    const std::u8string s = path.u8string();
    return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

}  // namespace tools
