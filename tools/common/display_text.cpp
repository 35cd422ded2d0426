/*
 * Turns UTF-16 text into UTF-8 output in which controls and hiding or reordering characters are
 * escaped. AppendShown takes plain ASCII through a short path, joins surrogate pairs, and then
 * decides by form whether a character is kept, escaped or encoded. JSON and the text forms differ
 * in their escapes, in hex case and in what becomes of a lone surrogate. Nothing is kept between
 * calls; output is only appended.
 */
#include "common/display_text.h"

#include <cstdint>

namespace tools {
namespace {

constexpr const char* kUpperHex = "0123456789ABCDEF";
constexpr const char* kLowerHex = "0123456789abcdef";

// Splits a code point into six-bit groups behind a lead byte that tells the length: U+00E9 becomes
// C3 A9, U+20AC becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// \uHHHH of a unit of at most 16 bits.
void AppendUnitEscape(std::string& out, char32_t c, const char* hex) {
    const char escape[] = {
        '\\', 'u', hex[(c >> 12) & 0xF], hex[(c >> 8) & 0xF], hex[(c >> 4) & 0xF], hex[c & 0xF]};
    out.append(escape, sizeof(escape));
}

// The escapes both forms share: \n, \r, \t. False for any other character.
bool AppendNamedEscape(std::string& out, char32_t c) {
    switch (c) {
        case U'\n':
            out += "\\n";
            return true;
        case U'\r':
            out += "\\r";
            return true;
        case U'\t':
            out += "\\t";
            return true;
        default:
            return false;
    }
}

// A character the display rule names, or a lone surrogate, in a text line.
void AppendLineEscape(std::string& out, char32_t c) {
    if (AppendNamedEscape(out, c)) return;
    if (c < 0x20 || c == 0x7F) {
        // c is at most 0x7F here, so two digits are enough: ESC gives \x1B.
        const char escape[] = {'\\', 'x', kUpperHex[c >> 4], kUpperHex[c & 0xF]};
        out.append(escape, sizeof(escape));
        return;
    }
    // What is left is C1 controls, formatting characters and lone surrogates, all below 0x10000,
    // so four digits hold them.
    AppendUnitEscape(out, c, kUpperHex);
}

void AppendJsonEscape(std::string& out, char32_t c) {
    if (c == U'"' || c == U'\\') {
        out += '\\';
        out += static_cast<char>(c);
        return;
    }
    if (!AppendNamedEscape(out, c)) AppendUnitEscape(out, c, kLowerHex);
}

constexpr bool IsHighSurrogate(char16_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
constexpr bool IsLowSurrogate(char16_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

// ASCII that every form shows as it is.
constexpr bool PlainAscii(char16_t u, ShownAs how) {
    // DEL and everything above it go the slow way; in JSON so do the quote and the backslash,
    // which text lines show unchanged.
    if (u < 0x20 || u >= 0x7F) return false;
    return how != ShownAs::kJson || (u != u'"' && u != u'\\');
}

// The controls a form keeps as they are.
constexpr bool KeptRaw(char32_t c, ShownAs how) {
    if (c == U'\t') return how == ShownAs::kLineKeepingTabs || how == ShownAs::kJournal;
    return c == U'\n' && how == ShownAs::kJournal;
}

}  // namespace

void AppendShown(std::string& out, std::u16string_view units, ShownAs how) {
    // A lower bound: no unit yields less than one byte, while escapes and non-ASCII take more.
    out.reserve(out.size() + units.size());
    const std::size_t n = units.size();
    std::size_t i = 0;
    while (i < n) {
        const char16_t u = units[i];
        if (PlainAscii(u, how)) {
            out += static_cast<char>(u);
            ++i;
            continue;
        }
        char32_t c = u;
        bool lone = false;
        // A high surrogate at the very end has no next unit to read and counts as lone.
        if (IsHighSurrogate(u) && i + 1 < n && IsLowSurrogate(units[i + 1])) {
            // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            c = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            i += 2;
        } else {
            lone = IsHighSurrogate(u) || IsLowSurrogate(u);
            ++i;
        }
        if (how == ShownAs::kJson) {
            if (lone) {
                AppendUtf8(out, 0xFFFD);
            } else if (MustEscapeForDisplay(c) || c == U'"' || c == U'\\') {
                AppendJsonEscape(out, c);
            } else {
                AppendUtf8(out, c);
            }
        } else if (KeptRaw(c, how)) {
            // Asked before MustEscapeForDisplay, which names TAB and newline too.
            out += static_cast<char>(c);
        } else if (lone || MustEscapeForDisplay(c)) {
            // lone needs its own test, since MustEscapeForDisplay does not name surrogates.
            AppendLineEscape(out, c);
        } else {
            AppendUtf8(out, c);
        }
    }
}

}  // namespace tools
