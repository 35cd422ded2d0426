// Byte positions of the V2 message header that both the sending and the
// reading side of the command message use.
#pragma once

#include <cstdint>

namespace cmdprotocol {

// The control-block element: its length word at byte 8, its 16 bytes from 12.
inline constexpr std::uint32_t kControlLengthOffset = 8;
inline constexpr std::uint32_t kControlBlockOffset = 12;

// The little-endian word at bytes, whatever the host order.
inline std::uint32_t LoadLE32(const unsigned char* bytes) {
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
}

// The source position that every log line of the message carries, the
// reading side's included: the message's own source file.
const wchar_t* SourceFile();

}  // namespace cmdprotocol
