/*
 * Gives the portable write-fault constant its Windows value from the system header.
 */
#include <windows.h>

#include <cstdint>

#include "platform/write_fault.h"

namespace platform {

const std::uint32_t kErrorWriteFault = ERROR_WRITE_FAULT;

}  // namespace platform
