#include "libUtilSerialization/util_format_string.h"

#include <utility>

#include "liblogclient/logcl_wformat.h"

void FormatString(std::wstring& out, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    FormatStringV(out, format, args);
    va_end(args);
}

// Formats apart and assigns at the end, so that out may also be an argument.
void FormatStringV(std::wstring& out, const wchar_t* format, va_list args) {
    std::wstring text;
    if (format != nullptr) logcl::FormatAppend(text, format, args);
    out = std::move(text);
}
