// Every error code that portable code compares against or leaves in the
// thread's last error (GetLastError / errno) for its callers: on Windows the
// system's codes, on POSIX the errno values that stand for the same condition.
// The one place such a constant is declared.
#pragma once

#include <cstdint>

namespace platform {

// Nobody owns the pipe, or a file does not exist: 2 on both systems.
extern const std::uint32_t kErrorFileNotFound;
// Every instance of the pipe is busy: ERROR_PIPE_BUSY; never reported on POSIX.
extern const std::uint32_t kErrorPipeBusy;
// The system ran out of a resource for the call: ERROR_NO_SYSTEM_RESOURCES
// (1450) / ENOBUFS.
extern const std::uint32_t kErrorNoSystemResources;
// A wait ran out: ERROR_TIMEOUT (1460) on Windows, ETIMEDOUT on POSIX.
extern const std::uint32_t kErrorTimeout;
// The caller's input was refused: ERROR_INVALID_PARAMETER (87) / EINVAL.
extern const std::uint32_t kErrorInvalidParameter;
// Memory ran out: ERROR_NOT_ENOUGH_MEMORY (8) / ENOMEM.
extern const std::uint32_t kErrorNoMemory;
// A message's spill file could not be written completely, so that the log
// line names a cause the reader recognises on that system: ERROR_WRITE_FAULT
// (29) on Windows, EIO (5) on POSIX.
extern const std::uint32_t kErrorWriteFault;

}  // namespace platform
