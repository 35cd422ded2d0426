// Read cursor over an accumulating buffer, with refills from an attached file.
#pragma once

#include <cstdint>
#include <string>

#include "libUtilSerialization/util_acc_buffer.h"
#include "libUtilSerialization/util_element_reader.h"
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
    // The one checked read of an element, under every other: its length word
    // is fetched once, checked against the bytes held (refilling from the
    // attached file when they are too few), and the payload handed out as a
    // view of exactly that length. The cursor moves past the element. The
    // view points into the storage and stays valid until the next operation
    // that changes the storage (an append that grows it, a refill, Clear, a
    // load or an attach). Throws as operator>> does.
    serialization::ElementView ReadElementView();
    // True when bytes are left from the cursor on, in memory or, after a
    // refill, from the attached file.
    bool HasUnreadBytes();
    // Makes at least n bytes available from the cursor on, from the attached file.
    bool Refill(std::uint32_t n);
    // Offset of the next unread byte, and of the value read last.
    std::uint32_t CursorPosition() const { return m_dwCurPos; }
    std::uint32_t LastPosition() const { return m_dwLastPos; }

  protected:
    // Back to the start: the cursor and the last position at 0.
    void Rewind() {
        m_dwCurPos = 0;
        m_dwLastPos = 0;
    }
    // For bytes appended that the reader need not read back (they are known):
    // the cursor where reading them would have left it.
    void PlaceCursor(std::uint32_t lastPos, std::uint32_t curPos) {
        m_dwLastPos = lastPos;
        m_dwCurPos = curPos;
    }

  private:
    bool Available(std::uint32_t n) const;
    [[noreturn]] void ThrowSizeError(std::uint32_t length, int line) const;

    std::uint32_t m_dwCurPos = 0;
    std::uint32_t m_dwLastPos = 0;
};
