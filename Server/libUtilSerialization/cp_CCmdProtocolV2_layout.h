// Byte positions of the V2 message header that both the sending and the
// reading side of the command message use.
#pragma once

#include <cstdint>

#include "platform/byte_order.h"

namespace cmdprotocol {

// The control-block element: its length word at byte 8, its 16 bytes from 12.
inline constexpr std::uint32_t kControlLengthOffset = 8;
inline constexpr std::uint32_t kControlBlockOffset = 12;

using platform::LoadLE32;

// The source position that every log line of the message carries, the
// reading side's included: the message's own source file.
const wchar_t* SourceFile();

}  // namespace cmdprotocol
