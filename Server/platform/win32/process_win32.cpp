/*
 * Thin wrappers over Win32 calls for ids, time and sleep, plus the executable's file name, which
 * is fetched as an ANSI path, cut to its last part and then widened into the caller's buffer.
 */
#include <windows.h>

#include <cstring>
#include <ctime>
#include <cwchar>

#include "platform/process.h"
#include "platform/win32/process_win32.h"

namespace platform {

namespace win32 {

const char* AnsiFileNamePart(const char* path, UINT codePage) {
    const char* name = path;
    for (const char* p = path; *p != '\0';) {
        if (*p == '\\') {
            name = ++p;
        } else if (::IsDBCSLeadByteEx(codePage, static_cast<BYTE>(*p)) && p[1] != '\0') {
            // A lead byte directly before the terminator is stepped over alone, so p never passes
            // the end of the string.
            p += 2;
        } else {
            ++p;
        }
    }
    return name;
}

}  // namespace win32

std::uint32_t CurrentProcessId() {
    return ::GetCurrentProcessId();
}
std::uint32_t CurrentThreadId() {
    return ::GetCurrentThreadId();
}
std::uint32_t TickCount() {
    // Milliseconds since system start in 32 bits: the count wraps to 0 after about 49.7 days.
    return ::GetTickCount();
}
std::int64_t TimeSeconds() {
    return static_cast<std::int64_t>(::time(nullptr));
}
void SleepMs(std::uint32_t ms) {
    ::Sleep(ms);
}

std::size_t ExecutableFileName(wchar_t* out, std::size_t capacity) {
    if (capacity == 0) return 0;
    out[0] = L'\0';
    char path[MAX_PATH] = {};
    const DWORD n = ::GetModuleFileNameA(nullptr, path, MAX_PATH);
    if (n == 0) return 0;
    path[MAX_PATH - 1] = '\0';  // a cut path is not terminated on every system
    const char* name = win32::AnsiFileNamePart(path, CP_ACP);
    // The length -1 converts the terminator too. A name longer than capacity makes the call return
    // 0, so the caller gets an empty string, not a cut name.
    const int units = ::MultiByteToWideChar(CP_ACP, 0, name, -1, out, static_cast<int>(capacity));
    if (units <= 0) {
        out[0] = L'\0';
        return 0;
    }
    out[capacity - 1] = L'\0';
    return std::wcslen(out);
}

}  // namespace platform
