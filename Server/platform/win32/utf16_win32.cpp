// wchar_t is a UTF-16 unit here: the wire form is the text itself.
#include <windows.h>

#include "platform/utf16.h"

namespace platform {

static_assert(sizeof(wchar_t) == sizeof(char16_t));

std::size_t Utf16Length(const wchar_t*, std::size_t n) { return n; }

std::u16string ToUtf16(const wchar_t* text, std::size_t n) {
    return std::u16string(reinterpret_cast<const char16_t*>(text), n);
}

std::wstring FromUtf16(const char16_t* units, std::size_t n) {
    return std::wstring(reinterpret_cast<const wchar_t*>(units), n);
}

std::string ToUtf8(const wchar_t* text, std::size_t n) {
    if (n == 0) return {};
    const int len = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0,
                                          nullptr, nullptr);
    std::string out(static_cast<std::size_t>(len > 0 ? len : 0), '\0');
    if (len > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), out.data(), len, nullptr,
                              nullptr);
    return out;
}

std::wstring FromUtf8(const char* text, std::size_t n) {
    if (n == 0) return {};
    const int len = ::MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(len > 0 ? len : 0), L'\0');
    if (len > 0) ::MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(n), out.data(), len);
    return out;
}

}  // namespace platform
