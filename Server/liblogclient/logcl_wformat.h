// Wide printf-style formatting with the Windows conventions on both builds:
// "%s"/"%ls"/"%ws" take a wide string, "%S"/"%hs" a narrow one, "%c"/"%lc" a
// wide character, "%C"/"%hc" a narrow one; integers take h, l, ll, I32, I64,
// z, j and t; "%p" prints the pointer as 16 upper-case hex digits; floating
// conversions go through the C library. Lengths count UTF-16 units, so the
// same call gives the same text on Windows (wchar_t = one unit) and on POSIX
// (wchar_t = one code point, two units above U+FFFF).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

namespace logcl {

// Formats into out, which has room for capacity units with the terminator.
// Output past capacity - 1 units is cut silently (a character that needs two
// units where one is left is cut to its first unit, as on Windows). out is
// always terminated. Returns the units written, terminator not counted.
// Allocates nothing.
std::size_t FormatBounded(wchar_t* out, std::size_t capacity, const wchar_t* format, va_list args);

// Appends the complete formatted text to out.
void FormatAppend(std::wstring& out, const wchar_t* format, va_list args);

}  // namespace logcl
