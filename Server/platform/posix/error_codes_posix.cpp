#include <cerrno>
#include <cstdint>

#include "platform/error_codes.h"

namespace platform {

const std::uint32_t kErrorTimeout = ETIMEDOUT;
const std::uint32_t kErrorInvalidParameter = EINVAL;
const std::uint32_t kErrorNoMemory = ENOMEM;

}  // namespace platform
