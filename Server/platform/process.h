// Process and thread identity, clocks and the executable's name.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

std::uint32_t CurrentProcessId();  // GetCurrentProcessId / getpid
std::uint32_t CurrentThreadId();   // GetCurrentThreadId / gettid
std::uint32_t TickCount();         // GetTickCount / CLOCK_BOOTTIME ms, low 32 bits
std::int64_t TimeSeconds();        // seconds since 1970-01-01 00:00:00 UTC
void SleepMs(std::uint32_t ms);

// Writes the file name (no folder) of the executable that started the process
// into out, NUL-terminated, at most capacity units in all. Windows: the
// ANSI-code-page path of GetModuleFileNameA (260 bytes), the part after the
// last backslash, converted to UTF-16. POSIX: the basename of /proc/self/exe,
// from UTF-8. Returns the length; 0 (and an empty text) when no path can be had.
std::size_t ExecutableFileName(wchar_t* out, std::size_t capacity);

}  // namespace platform
