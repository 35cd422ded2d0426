// wchar_t is a UTF-16 unit here: the wire form is the text itself.
#include <windows.h>

#include "platform/utf16.h"

namespace platform {

// The pointer casts between wchar_t and char16_t below rely on both units having the same size.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

std::size_t Utf16Length(const wchar_t*, std::size_t n) {
    return n;
}

// Copies by count, so embedded nulls and unpaired surrogates pass through unchanged.
std::u16string ToUtf16(const wchar_t* text, std::size_t n) {
    return std::u16string(reinterpret_cast<const char16_t*>(text), n);
}

std::wstring FromUtf16(const char16_t* units, std::size_t n) {
    return std::wstring(reinterpret_cast<const wchar_t*>(units), n);
}

// An empty text returns early because the system call treats a length of 0 as an error.
std::string ToUtf8(const wchar_t* text, std::size_t n) {
    if (n == 0) return {};
    // The first call only measures. With an explicit length no terminator is counted, so out gets
    // exactly len bytes and the second call fills them.
    const int len =
        ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(len > 0 ? len : 0), '\0');
    if (len > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), out.data(), len, nullptr,
                              nullptr);
    return out;
}

std::wstring FromUtf8(const char* text, std::size_t n) {
    if (n == 0) return {};
    const int len = ::MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0);
    // A failed measurement gives an empty string, the same result as empty input.
    std::wstring out(static_cast<std::size_t>(len > 0 ? len : 0), L'\0');
    if (len > 0) ::MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(n), out.data(), len);
    return out;
}

namespace {

// Bytes of the character at the start of the n > 0 bytes at s in code page cp.
std::size_t AnsiCharLength(UINT cp, const unsigned char* s, std::size_t n) {
    std::size_t length = 1;
    if (cp == CP_UTF8) {
        if ((s[0] & 0xE0) == 0xC0)
            length = 2;
        else if ((s[0] & 0xF0) == 0xE0)
            length = 3;
        else if ((s[0] & 0xF8) == 0xF0)
            length = 4;
        // A sequence ends early at the input's end or at the first byte that is not a continuation
        // byte: E2 82 at the end gives 2, E2 41 gives 1, so the 41 starts a character of its own.
        for (std::size_t j = 1; j < length; ++j) {
            if (j >= n || (s[j] & 0xC0) != 0x80) return j;
        }
        return length;
    }
    return IsDBCSLeadByteEx(cp, s[0]) && n >= 2 ? 2 : 1;
}

}  // namespace

std::wstring FromAnsi(const char* text, std::size_t n) {
    if (n == 0) return {};
    const int len = ::MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(n), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(len > 0 ? len : 0), L'\0');
    if (len > 0) ::MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(n), out.data(), len);
    return out;
}

// Converts the longest run of whole characters that fits and reports the bytes used, so a caller
// can go on from text + consumed.
std::size_t FromAnsiPiece(const char* text, std::size_t n, wchar_t* out, std::size_t capacity,
                          std::size_t* consumed) {
    // No code page gives more wide characters than bytes, so whole characters
    // of at most capacity bytes always fit.
    const UINT cp = GetACP();
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    std::size_t used = 0;
    while (used < n) {
        const std::size_t length = AnsiCharLength(cp, s + used, n - used);
        // Stopping before a character that would not fit keeps it whole for the next piece. With
        // capacity 4 and two 3-byte UTF-8 characters, used stops at 3.
        if (used + length > capacity) break;
        used += length;
    }
    int written = used == 0 ? 0
                            : ::MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(used), out,
                                                    static_cast<int>(capacity));
    // Reached when the first character alone exceeds capacity or the conversion fails. One byte is
    // then consumed as U+FFFD, so a caller's loop still advances. Empty input skips this and gives
    // 0 for both counts.
    if (written <= 0 && n > 0) {
        out[0] = static_cast<wchar_t>(0xFFFD);
        used = 1;
        written = 1;
    }
    *consumed = used;
    return static_cast<std::size_t>(written);
}

}  // namespace platform
