// The client end of named pipes on Windows: write-only, no sharing,
// identification quality of service, message read mode (the server end:
// pipe_listener_win32.cpp).
#include <windows.h>

#include <cstdint>

#include "platform/error_codes.h"
#include "platform/named_pipe.h"

namespace platform {
namespace {

// SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION: the server may identify the
// client but not impersonate it. Overlapped, so that a write can be given up
// after a bound (the server cannot see this flag).
constexpr DWORD kClientSqosFlags = 0x00110000;
constexpr DWORD kClientFlags = kClientSqosFlags | FILE_FLAG_OVERLAPPED;

HANDLE AsHandle(Handle h) {
    return reinterpret_cast<HANDLE>(h);
}

}  // namespace

Handle PipeOpenForWrite(const wchar_t* fullPath, const Deadline& /*deadline*/) {
    // Never waits: a busy pipe is waited for by PipeWaitForInstance.
    HANDLE h =
        ::CreateFileW(fullPath, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, kClientFlags, nullptr);
    return reinterpret_cast<Handle>(h);
}

// WaitNamedPipeW with what the deadline has left, never 0: that would ask for
// the server's own default time-out, which can be minutes.
bool PipeWaitForInstance(const wchar_t* fullPath, const Deadline& deadline) {
    const std::uint32_t left = deadline.RemainingMs();
    if (left == 0) {
        ::SetLastError(kErrorTimeout);
        return false;
    }
    if (::WaitNamedPipeW(fullPath, left)) return true;
    // The wait ran out: ERROR_SEM_TIMEOUT, which callers know as the time-out.
    if (::GetLastError() == ERROR_SEM_TIMEOUT) ::SetLastError(kErrorTimeout);
    return false;
}

bool PipeSetMessageReadMode(Handle pipe) {
    DWORD mode = PIPE_READMODE_MESSAGE;
    return ::SetNamedPipeHandleState(AsHandle(pipe), &mode, nullptr, nullptr) != FALSE;
}

namespace {

// Waits for the write on h to complete, until the deadline. The wait is not
// alertable; should one ever end early all the same, it waits again with
// what is left rather than with a new bound.
bool WaitForWrite(HANDLE h, const Deadline& deadline) {
    for (;;) {
        switch (::WaitForSingleObject(h, deadline.RemainingMs())) {
            case WAIT_OBJECT_0:
                return true;
            case WAIT_TIMEOUT:
                if (deadline.Expired()) return false;
                break;
            default:
                return false;
        }
    }
}

}  // namespace

// The write is overlapped with no event of its own: the handle itself is
// signalled when it completes, and one handle carries one write at a time.
// A write the server does not take in time is cancelled; the wait for the
// cancellation to complete keeps ov and data alive until the system is done.
bool PipeWrite(Handle pipe, const void* data, std::uint32_t size, std::uint32_t* written,
               const Deadline& deadline) {
    HANDLE h = AsHandle(pipe);
    OVERLAPPED ov{};
    DWORD n = 0;
    if (!::WriteFile(h, data, size, nullptr, &ov)) {
        if (::GetLastError() != ERROR_IO_PENDING) return false;
        if (!WaitForWrite(h, deadline)) {
            ::CancelIoEx(h, &ov);
            if (!::GetOverlappedResult(h, &ov, &n, TRUE)) {
                if (::GetLastError() == ERROR_OPERATION_ABORTED) ::SetLastError(kErrorTimeout);
                return false;
            }
            // It completed just as it was cancelled: the bytes went out.
            *written = n;
            return true;
        }
    }
    if (!::GetOverlappedResult(h, &ov, &n, FALSE)) return false;
    *written = n;
    return true;
}

}  // namespace platform
