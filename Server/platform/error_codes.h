// Error codes that the library leaves in the thread's last error (GetLastError
// / errno) for its callers, in the form each system's callers know.
#pragma once

#include <cstdint>

namespace platform {

// A wait ran out: ERROR_TIMEOUT (1460) on Windows, ETIMEDOUT on POSIX.
extern const std::uint32_t kErrorTimeout;
// The caller's input was refused: ERROR_INVALID_PARAMETER (87) / EINVAL.
extern const std::uint32_t kErrorInvalidParameter;
// Memory ran out: ERROR_NOT_ENOUGH_MEMORY (8) / ENOMEM.
extern const std::uint32_t kErrorNoMemory;

}  // namespace platform
