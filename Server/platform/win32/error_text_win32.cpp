/*
 * Turns a Win32 error code into one line of UTF-8 text for people, or into a coarse ErrorKind for
 * code that branches on it. The two functions are independent and share no state.
 */
#include <windows.h>

#include <string>

#include "platform/error_text.h"
#include "platform/utf16.h"

namespace platform {

std::string ErrorText(std::uint32_t code) {
    wchar_t buffer[512];
    // Inserts are ignored because no arguments are passed for placeholders such as %1. On failure
    // n is 0, which leads to the numbered fallback text.
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, code, 0, buffer, 512, nullptr);
    std::wstring text(buffer, n);
    // One line, without the trailing period and line end the system adds.
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' ||
                             text.back() == L'.')) {
        text.pop_back();
    }
    for (wchar_t& c : text) {
        if (c == L'\r' || c == L'\n') c = L' ';
    }
    if (text.empty()) return "unknown error " + std::to_string(code);
    return ToUtf8(text);
}

ErrorKind ClassifyError(std::uint32_t code) {
    switch (code) {
        case 0:
            return ErrorKind::kNone;
        case ERROR_FILE_NOT_FOUND:
            return ErrorKind::kNotFound;
        // A wait for a pipe instance that runs out reports ERROR_SEM_TIMEOUT: the pipe is still
        // busy, so it's not kTimedOut.
        case ERROR_PIPE_BUSY:
        case ERROR_SEM_TIMEOUT:
            return ErrorKind::kBusy;
        case ERROR_TIMEOUT:
            return ErrorKind::kTimedOut;
        case ERROR_INVALID_PARAMETER:
            return ErrorKind::kInvalidInput;
        case ERROR_ACCESS_DENIED:  // what a first instance gets on a taken name
        case ERROR_ALREADY_EXISTS:
            return ErrorKind::kInUse;
        default:
            return ErrorKind::kOther;
    }
}

}  // namespace platform
