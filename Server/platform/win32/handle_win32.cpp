/*
 * Wraps the Win32 last-error value and handle closing, so that closing a handle leaves the
 * caller's last error as it was.
 */
#include <windows.h>

#include <cstdint>

#include "platform/handle.h"

namespace platform {

std::uint32_t LastError() {
    return ::GetLastError();
}
void SetLastError(std::uint32_t code) {
    ::SetLastError(code);
}

void CloseHandle(Handle h) {
    if (h == kNoHandle) return;
    const DWORD saved = ::GetLastError();
    ::CloseHandle(reinterpret_cast<HANDLE>(h));
    ::SetLastError(saved);
}

}  // namespace platform
