// The wire's byte order: little-endian words and UTF-16LE text, read the same
// way whatever the host's order. Header only; nothing here can fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// The little-endian 32-bit word at bytes.
inline std::uint32_t LoadLE32(const void* bytes) {
    const auto* b = static_cast<const unsigned char*>(bytes);
    return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
           std::uint32_t{b[3]} << 24;
}

// The UTF-16 units of size bytes of UTF-16LE text; an odd last byte is no
// whole unit and is left out.
inline std::u16string Utf16LeUnits(const void* bytes, std::size_t size) {
    const auto* b = static_cast<const unsigned char*>(bytes);
    std::u16string units(size / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i) {
        units[i] = static_cast<char16_t>(b[2 * i] | (b[2 * i + 1] << 8));
    }
    return units;
}

}  // namespace platform
