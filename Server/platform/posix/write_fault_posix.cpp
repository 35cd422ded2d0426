/*
 * Gives the write fault error code its errno value, EIO.
 */
#include <cerrno>
#include <cstdint>

#include "platform/write_fault.h"

namespace platform {

const std::uint32_t kErrorWriteFault = EIO;

}  // namespace platform
