#include <windows.h>

#include <cstdint>

#include "platform/error_codes.h"

namespace platform {

const std::uint32_t kErrorTimeout = ERROR_TIMEOUT;
const std::uint32_t kErrorInvalidParameter = ERROR_INVALID_PARAMETER;
const std::uint32_t kErrorNoMemory = ERROR_NOT_ENOUGH_MEMORY;

}  // namespace platform
