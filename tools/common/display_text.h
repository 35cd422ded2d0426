// Which characters a reader of the peers' output must never be shown raw:
// controls that move the cursor or end a line, and the formatting characters
// that reorder or hide text on screen (bidirectional embeddings, overrides,
// isolates and marks; the zero-width no-break space).
#pragma once

namespace tools {

constexpr bool MustEscapeForDisplay(char32_t c) {
    if (c < 0x20 || c == 0x7F) return true;       // C0 and DEL
    if (c >= 0x80 && c <= 0x9F) return true;      // C1
    if (c == 0x061C) return true;                 // Arabic letter mark
    if (c == 0x200E || c == 0x200F) return true;  // left-to-right, right-to-left marks
    if (c >= 0x202A && c <= 0x202E) return true;  // embeddings and overrides
    if (c >= 0x2066 && c <= 0x2069) return true;  // isolates
    return c == 0xFEFF;                           // zero-width no-break space
}

}  // namespace tools
