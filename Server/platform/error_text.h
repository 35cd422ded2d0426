// The system's own words for an error code, and what kind of failure it is,
// for the peer programs' messages.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// The system's text for a LastError() value (strerror / FormatMessageW), as
// UTF-8, one line, no trailing period; "unknown error N" when it has none.
// Safe to call from any thread.
std::string ErrorText(std::uint32_t code);

enum class ErrorKind {
    kNone,          // 0: no cause was left
    kNotFound,      // nobody owns the pipe (2 on both systems)
    kBusy,          // every instance stayed busy for the whole wait
    kTimedOut,      // the other side took nothing for too long
    kInvalidInput,  // an argument was refused (EINVAL / ERROR_INVALID_PARAMETER)
    kInUse,         // the name is owned by someone else
    kOther,
};

// The kind of a LastError() value.
ErrorKind ClassifyError(std::uint32_t code);

}  // namespace platform
