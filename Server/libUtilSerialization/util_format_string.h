// printf-style formatting of wide strings to a complete result.
#pragma once

#include <cstdarg>
#include <string>

// Formats by the Windows wide printf conventions ("%s" a wide string, "%S" a
// narrow one) and assigns the whole result, of any length, to out.
void FormatString(std::wstring& out, const wchar_t* format, ...);
void FormatStringV(std::wstring& out, const wchar_t* format, va_list args);
