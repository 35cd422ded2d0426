// Which characters a reader of the peers' output must never be shown raw:
// controls that move the cursor or end a line, and the formatting characters
// that reorder or hide text on screen (bidirectional embeddings, overrides,
// isolates and marks; the zero-width no-break space). AppendShown is the one
// place the log server turns a sender's UTF-16 text into output text.
#pragma once

#include <string>
#include <string_view>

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

enum class ShownAs {
    // A text line: \n \r \t, \xHH for the other C0 controls and DEL, \uHHHH
    // (upper-case hex) for the rest and for a unit that is half of no pair.
    kLine,
    // The same, but TAB stays as it is (the log text may carry TABs, and they
    // do not break a line).
    kLineKeepingTabs,
    // A journal field, which may span lines: newline and TAB stay as they
    // are, the rest as in kLine.
    kJournal,
    // The inside of a JSON string: \" \\ \n \r \t, \u00hh-style escapes for
    // the rest; a unit that is half of no pair becomes U+FFFD, so that the
    // output stays valid UTF-8.
    kJson,
};

// Appends the UTF-16 units to out as UTF-8, every character that
// MustEscapeForDisplay names escaped as `how` says. Surrogate pairs become
// the one character they stand for.
void AppendShown(std::string& out, std::u16string_view units, ShownAs how);

}  // namespace tools
