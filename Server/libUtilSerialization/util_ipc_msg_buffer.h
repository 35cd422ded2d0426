// Read cursor over an accumulating buffer, with refills from an attached file.
#pragma once

#include <cstdint>
#include <string>

#include "libUtilSerialization/util_acc_buffer.h"
#include "libUtilSerialization/util_os_exception.h"

// Thrown by value when a read finds no storage (code 1) or too few bytes (code 0).
class CIPCMsgBufferException : public OS::CException {
  public:
    CIPCMsgBufferException(int code, const wchar_t* file, int line)
        : OS::CException(code, file, line) {}
    // "Out of range", "Invalid buffer", "Not owner", or empty for other codes.
    virtual std::wstring GetErrorText() const;
};

inline constexpr int kBufferOutOfRange = 0;
inline constexpr int kBufferInvalid = 1;
inline constexpr int kBufferNotOwner = 2;

class CIPCMsgBuffer : public CAccBuffer {
  public:
    CIPCMsgBuffer() = default;
    ~CIPCMsgBuffer() override = default;

    // The 32-bit little-endian word at the cursor; the cursor stays.
    std::uint32_t PeekLength();
    // A raw 32-bit word; the cursor moves by 4.
    CIPCMsgBuffer& operator>>(std::uint32_t& value);
    // One whole element: payload points into the storage until it next changes.
    CIPCMsgBuffer& operator>>(unsigned char*& payload);
    // Makes at least n bytes available from the cursor on, from the attached file.
    bool Refill(std::uint32_t n);
    // Back to the start: the cursor and the last position at 0.
    void Rewind() {
        m_dwCurPos = 0;
        m_dwLastPos = 0;
    }

    std::uint32_t m_dwCurPos = 0;
    std::uint32_t m_dwLastPos = 0;

  private:
    bool Available(std::uint32_t n) const;
};
