// Operating-system handles and the thread's last error, as portable code sees them.
//
// How every call of the platform layer reports failure (Server/platform/*.h):
// by its return value alone, false, kNoHandle or a null pointer (or what its
// contract names, such as 0 characters), with the system's code for the cause
// left as the thread's last error, which LastError() reads. No call returns an
// error code or stores one through an out-parameter. A call that succeeds may
// change the last error, unless its contract says it keeps it. Calls whose
// contract names no failure cannot fail.
#pragma once

#include <cstdint>

namespace platform {

// A HANDLE on Windows, a file descriptor on POSIX.
using Handle = std::intptr_t;

// The one "no handle" value: every function here returns it on failure, and no
// successful call ever returns it.
inline constexpr Handle kNoHandle = -1;

// The calling thread's last error: GetLastError on Windows, errno on POSIX.
// The codes portable code compares it with: platform/error_codes.h.
std::uint32_t LastError();
void SetLastError(std::uint32_t code);

// Closes h if it is not kNoHandle. Keeps the thread's last error unchanged.
void CloseHandle(Handle h);

// Owns one handle; closes it on destruction. Not copyable.
class UniqueHandle {
  public:
    UniqueHandle() = default;
    explicit UniqueHandle(Handle h) : m_h(h) {}
    UniqueHandle(UniqueHandle&& other) noexcept : m_h(other.Release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { Reset(); }

    Handle Get() const { return m_h; }
    bool Valid() const { return m_h != kNoHandle; }
    Handle Release() {
        Handle h = m_h;
        m_h = kNoHandle;
        return h;
    }
    void Reset(Handle h = kNoHandle) {
        if (m_h != kNoHandle) CloseHandle(m_h);
        m_h = h;
    }

  private:
    Handle m_h = kNoHandle;
};

}  // namespace platform
