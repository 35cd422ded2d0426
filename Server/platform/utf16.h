// UTF-16 at the boundary. On the wire every wide text is UTF-16LE on both
// builds; on Windows wchar_t already is a UTF-16 unit, on POSIX it is a code
// point and surrogate pairs are made and joined here.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// UTF-16 units of the n wide characters at text. Characters above U+FFFF
// become surrogate pairs; anything else, lone surrogates included, one unit.
std::u16string ToUtf16(const wchar_t* text, std::size_t n);
inline std::u16string ToUtf16(const std::wstring& text) {
    return ToUtf16(text.data(), text.size());
}

// Number of UTF-16 units ToUtf16 would give.
std::size_t Utf16Length(const wchar_t* text, std::size_t n);

// The wide text of n UTF-16 units. A well-formed surrogate pair becomes one
// character on POSIX; a lone surrogate is kept as it is, so a round trip
// through ToUtf16 gives back the same units.
std::wstring FromUtf16(const char16_t* units, std::size_t n);

// UTF-8 for system calls that take narrow names (POSIX paths, socket names),
// and back. Invalid input bytes become U+FFFD.
std::string ToUtf8(const wchar_t* text, std::size_t n);
inline std::string ToUtf8(const std::wstring& text) {
    return ToUtf8(text.data(), text.size());
}
std::wstring FromUtf8(const char* text, std::size_t n);
inline std::wstring FromUtf8(const std::string& text) {
    return FromUtf8(text.data(), text.size());
}

// Narrow text in the system's narrow encoding, as "%S" arguments and narrow
// paths come: the ANSI code page on Windows, UTF-8 on POSIX (invalid bytes
// become U+FFFD, as in FromUtf8).
std::wstring FromAnsi(const char* text, std::size_t n);

// The same conversion piece by piece, allocating nothing: widens whole
// characters from the start of the n bytes at text into out, which has room for
// capacity wide characters (at least 4). Stores the bytes used in *consumed (at
// least 1 when n > 0) and returns the wide characters written.
std::size_t FromAnsiPiece(const char* text, std::size_t n, wchar_t* out, std::size_t capacity,
                          std::size_t* consumed);

}  // namespace platform
