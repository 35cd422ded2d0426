#include <windows.h>

#include <cstring>
#include <cwchar>
#include <ctime>

#include "platform/process.h"

namespace platform {

std::uint32_t CurrentProcessId() { return ::GetCurrentProcessId(); }
std::uint32_t CurrentThreadId() { return ::GetCurrentThreadId(); }
std::uint32_t TickCount() { return ::GetTickCount(); }
std::int64_t TimeSeconds() { return static_cast<std::int64_t>(::time(nullptr)); }
void SleepMs(std::uint32_t ms) { ::Sleep(ms); }

std::size_t ExecutableFileName(wchar_t* out, std::size_t capacity) {
    if (capacity == 0) return 0;
    out[0] = L'\0';
    char path[MAX_PATH] = {};
    const DWORD n = ::GetModuleFileNameA(nullptr, path, MAX_PATH);
    if (n == 0) return 0;
    const char* slash = std::strrchr(path, '\\');
    const char* name = slash != nullptr ? slash + 1 : path;
    const int units = ::MultiByteToWideChar(CP_ACP, 0, name, -1, out, static_cast<int>(capacity));
    if (units <= 0) {
        out[0] = L'\0';
        return 0;
    }
    out[capacity - 1] = L'\0';
    return std::wcslen(out);
}

}  // namespace platform
