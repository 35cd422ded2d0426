#include <windows.h>

#include <cstdint>

#include "platform/handle.h"

namespace platform {

const std::uint32_t kErrorFileNotFound = ERROR_FILE_NOT_FOUND;
const std::uint32_t kErrorPipeBusy = ERROR_PIPE_BUSY;
const std::uint32_t kErrorNoSystemResources = ERROR_NO_SYSTEM_RESOURCES;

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
