/*
 * Turns an errno value into text for display, and into a coarse kind that can be compared without
 * naming POSIX constants.
 */
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/error_text.h"

namespace platform {
namespace {

// strerror_r comes in two shapes; take whichever this C library has.
[[maybe_unused]] const char* Pick(int rc, const char* buffer) {
    return rc == 0 ? buffer : nullptr;
}
// The GNU form may return a static string and leave the buffer untouched, so only the returned
// pointer counts.
[[maybe_unused]] const char* Pick(const char* text, const char* /*buffer*/) {
    return text;
}

}  // namespace

std::string ErrorText(std::uint32_t code) {
    char buffer[256] = {};
    const char* text = Pick(::strerror_r(static_cast<int>(code), buffer, sizeof(buffer)), buffer);
    if (text == nullptr || *text == '\0') return "unknown error " + std::to_string(code);
    return text;
}

ErrorKind ClassifyError(std::uint32_t code) {
    switch (static_cast<int>(code)) {
        case 0:
            return ErrorKind::kNone;
        case ENOENT:
        // Connecting to an abstract socket name that nobody owns gives ECONNREFUSED, not ENOENT,
        // so both mean not found.
        case ECONNREFUSED:
            return ErrorKind::kNotFound;
        case EAGAIN:
            return ErrorKind::kBusy;
        case ETIMEDOUT:
            return ErrorKind::kTimedOut;
        case EINVAL:
            return ErrorKind::kInvalidInput;
        case EADDRINUSE:
            return ErrorKind::kInUse;
        default:
            return ErrorKind::kOther;
    }
}

}  // namespace platform
