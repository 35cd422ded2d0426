// wchar_t holds a code point here; UTF-16 and UTF-8 are made and read at the boundary.
#include <cstdint>

#include "platform/utf16.h"

namespace platform {
namespace {

// Stands in for whatever has no valid code point or no UTF-8 form.
constexpr char32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(std::uint32_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool IsLowSurrogate(std::uint32_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

// A negative wchar_t casts to a value far above 0x10FFFF and so also becomes U+FFFD. Surrogates
// pass through unchanged; callers that can't keep them must test for them.
std::uint32_t CodePoint(wchar_t c) {
    const auto u = static_cast<std::uint32_t>(c);
    return u > 0x10FFFF ? kReplacement : u;
}

// Expects a code point of at most 0x10FFFF that is no surrogate, since it checks neither. U+20AC
// takes the three-byte branch and gives E2 82 AC.
void PutUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

std::size_t Utf16Length(const wchar_t* text, std::size_t n) {
    std::size_t units = 0;
    // Must use the same mapping and the same 0xFFFF limit as ToUtf16, or the two lengths would
    // differ.
    for (std::size_t i = 0; i < n; ++i) units += CodePoint(text[i]) > 0xFFFF ? 2 : 1;
    return units;
}

std::u16string ToUtf16(const wchar_t* text, std::size_t n) {
    std::u16string out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t cp = CodePoint(text[i]);
        if (cp > 0xFFFF) {
            // The offset leaves 20 bits, ten for each half: U+1F600 becomes 0xF600, whose halves
            // 0x3D and 0x200 give D83D DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::wstring FromUtf16(const char16_t* units, std::size_t n) {
    std::wstring out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t u = units[i];
        // The bound is tested before the look ahead, so a high surrogate in last place is kept
        // alone.
        if (IsHighSurrogate(u) && i + 1 < n && IsLowSurrogate(units[i + 1])) {
            const std::uint32_t low = units[++i];
            out.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00)));
        } else {
            out.push_back(static_cast<wchar_t>(u));
        }
    }
    return out;
}

std::string ToUtf8(const wchar_t* text, std::size_t n) {
    std::string out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t cp = CodePoint(text[i]);
        // Surrogates have no UTF-8 form, so unlike ToUtf16 this direction loses a lone one.
        if (IsHighSurrogate(cp) || IsLowSurrogate(cp)) cp = kReplacement;
        PutUtf8(out, cp);
    }
    return out;
}

namespace {

// Decodes the character at the start of the n > 0 bytes at s and gives its length
// in *length; a malformed sequence gives U+FFFD and skips its valid prefix.
std::uint32_t DecodeUtf8(const unsigned char* s, std::size_t n, std::size_t* length) {
    const unsigned char b = s[0];
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    // The smallest value that needs this many bytes; it exposes overlong forms such as C0 80,
    // which decodes to 0, below 0x80.
    std::uint32_t min = 0;
    if (b < 0x80) {
        *length = 1;
        return b;
    } else if ((b & 0xE0) == 0xC0) {
        extra = 1, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        extra = 2, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        extra = 3, cp = b & 0x07, min = 0x10000;
    } else {
        *length = 1;
        return kReplacement;
    }
    // Keeps the loop below from reading past n. Only the lead byte is skipped, so E2 82 at the end
    // of the input gives two U+FFFD.
    if (extra >= n) {
        *length = 1;
        return kReplacement;
    }
    for (std::size_t j = 1; j <= extra; ++j) {
        // The offending byte is not consumed, because it may start a character: E2 41 42 gives
        // U+FFFD, then A and B.
        if ((s[j] & 0xC0) != 0x80) {
            *length = j;
            return kReplacement;
        }
        cp = (cp << 6) | (s[j] & 0x3F);
    }
    *length = extra + 1;
    // The length is already the full sequence here, so an overlong, surrogate or too large value
    // yields a single U+FFFD.
    if (cp < min || cp > 0x10FFFF || IsHighSurrogate(cp) || IsLowSurrogate(cp)) return kReplacement;
    return cp;
}

}  // namespace

std::wstring FromUtf8(const char* text, std::size_t n) {
    std::wstring out;
    out.reserve(n);
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    // DecodeUtf8 reports a length of at least 1, so the loop always ends.
    for (std::size_t used = 0; used < n;) {
        std::size_t length = 0;
        out.push_back(static_cast<wchar_t>(DecodeUtf8(s + used, n - used, &length)));
        used += length;
    }
    return out;
}

std::wstring FromAnsi(const char* text, std::size_t n) {
    return FromUtf8(text, n);
}

std::size_t FromAnsiPiece(const char* text, std::size_t n, wchar_t* out, std::size_t capacity,
                          std::size_t* consumed) {
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    std::size_t used = 0;
    std::size_t written = 0;
    // A character fills exactly one wchar_t, so a single free slot is enough and a full buffer
    // stops between characters. A sequence cut off by n is decoded as malformed, not held back for
    // the next piece.
    while (used < n && written < capacity) {
        std::size_t length = 0;
        out[written++] = static_cast<wchar_t>(DecodeUtf8(s + used, n - used, &length));
        used += length;
    }
    *consumed = used;
    return written;
}

}  // namespace platform
