#include <cerrno>
#include <cstdint>

#include "platform/error_codes.h"

namespace platform {

const std::uint32_t kErrorFileNotFound = ENOENT;
// POSIX never reports a busy pipe: a connect to a full backlog waits instead.
const std::uint32_t kErrorPipeBusy = 0xFFFFFFFFu;
const std::uint32_t kErrorNoSystemResources = ENOBUFS;
const std::uint32_t kErrorTimeout = ETIMEDOUT;
const std::uint32_t kErrorInvalidParameter = EINVAL;
const std::uint32_t kErrorNoMemory = ENOMEM;
const std::uint32_t kErrorWriteFault = EIO;

}  // namespace platform
