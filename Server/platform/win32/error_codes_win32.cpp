/*
 * Defines the named error constants as Win32 system codes, all compile-time values and so ready
 * before any dynamic initialiser runs.
 */
#include <windows.h>

#include <cstdint>

#include "platform/error_codes.h"

namespace platform {

const std::uint32_t kErrorFileNotFound = ERROR_FILE_NOT_FOUND;
const std::uint32_t kErrorPipeBusy = ERROR_PIPE_BUSY;
const std::uint32_t kErrorNoSystemResources = ERROR_NO_SYSTEM_RESOURCES;
const std::uint32_t kErrorTimeout = ERROR_TIMEOUT;
const std::uint32_t kErrorInvalidParameter = ERROR_INVALID_PARAMETER;
// This is code 8, distinct from ERROR_OUTOFMEMORY.
const std::uint32_t kErrorNoMemory = ERROR_NOT_ENOUGH_MEMORY;
const std::uint32_t kErrorWriteFault = ERROR_WRITE_FAULT;

}  // namespace platform
