/*
 * Keeps the thread's last error in errno and treats handles as file descriptors.
 */
#include <cerrno>
#include <cstdint>

#include <unistd.h>

#include "platform/handle.h"

namespace platform {

std::uint32_t LastError() {
    return static_cast<std::uint32_t>(errno);
}
void SetLastError(std::uint32_t code) {
    errno = static_cast<int>(code);
}

void CloseHandle(Handle h) {
    if (h == kNoHandle) return;
    // close may overwrite an error the caller has yet to read.
    const int saved = errno;
    ::close(static_cast<int>(h));
    errno = saved;
}

}  // namespace platform
