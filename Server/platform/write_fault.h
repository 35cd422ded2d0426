// The error code a sender reports when a message's spill file could not be
// written completely, so that its log line names a cause the reader of the
// log recognises on that system.
#pragma once

#include <cstdint>

namespace platform {

// ERROR_WRITE_FAULT (29) on Windows, EIO (5) on POSIX.
extern const std::uint32_t kErrorWriteFault;

}  // namespace platform
