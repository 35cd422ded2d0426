#include "libUtilSerialization/util_ipc_msg_buffer.h"

#include <limits>

#include "liblogclient/logcl_LogPrint.h"
#include "platform/byte_order.h"

std::wstring CIPCMsgBufferException::GetErrorText() const {
    switch (GetErrorCode()) {
        case kBufferOutOfRange:
            return L"Out of range";
        case kBufferInvalid:
            return L"Invalid buffer";
        case kBufferNotOwner:
            return L"Not owner";
        default:
            return {};
    }
}

namespace {

constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
constexpr LevelNumber kLogFatalNumber = LevelNumber::kFatal;

std::uint32_t WordAt(const unsigned char* p) {
    return platform::LoadLE32(p);
}

[[noreturn]] void Throw(int code, int line) {
    throw CIPCMsgBufferException(code, CMPEXA_WFILE, line);
}

}  // namespace

// Sums in 64 bits: a length near 2^32 must not wrap into a small one.
bool CIPCMsgBuffer::Available(std::uint32_t n) const {
    Materialize();
    return m_pData != nullptr && std::uint64_t{m_dwCurPos} + n <= m_dwBytesUsed;
}

std::uint32_t CIPCMsgBuffer::PeekLength() {
    if (!Available(4) && !(Refill(4) && Available(4))) Throw(kBufferOutOfRange, __LINE__);
    return WordAt(m_pData + m_dwCurPos);
}

CIPCMsgBuffer& CIPCMsgBuffer::operator>>(std::uint32_t& value) {
    if (m_pData == nullptr) Throw(kBufferInvalid, __LINE__);
    if (!Available(4) && !(Refill(4) && Available(4))) Throw(kBufferOutOfRange, __LINE__);
    value = WordAt(m_pData + m_dwCurPos);
    m_dwLastPos = m_dwCurPos;
    m_dwCurPos += 4;
    return *this;
}

CIPCMsgBuffer& CIPCMsgBuffer::operator>>(unsigned char*& payload) {
    if (m_pData == nullptr) Throw(kBufferInvalid, __LINE__);
    if (!Available(4) && !(Refill(4) && Available(4))) Throw(kBufferOutOfRange, __LINE__);
    const std::uint32_t length = WordAt(m_pData + m_dwCurPos);
    m_dwLastPos = m_dwCurPos;
    m_dwCurPos += 4;
    if (!Available(length)) {
        // The refill asks for the length word's room too; a request that does
        // not fit 32 bits cannot be held and fails as a short file does.
        const bool refilled =
            std::uint64_t{length} + 4 <= kMax32 && Refill(length + 4) && Available(length);
        if (!refilled) {
            LogPrint(kLogFatalNumber, CMPEXA_WFILE, __LINE__,
                     L"%s - CIPCMsgBuffer::operator >>() ==> size error  "
                     L"(m_dwCurPos[%d]+iTotalBytes[%d]) > m_dwBytesUsed[%d]",
                     L"CIPCMsgBuffer::operator >>", static_cast<int>(m_dwCurPos),
                     static_cast<int>(length), static_cast<int>(m_dwBytesUsed));
            Throw(kBufferOutOfRange, __LINE__);
        }
    }
    payload = m_pData + m_dwCurPos;
    m_dwLastPos = m_dwCurPos;
    m_dwCurPos += length;
    return *this;
}

bool CIPCMsgBuffer::Refill(std::uint32_t n) {
    if (!m_pFileStream || !m_pFileStream->is_open() || m_pFileStream->eof() ||
        m_pFileStream->fail()) {
        return false;
    }
    const ReloadResult result = ReloadFromFile(m_dwCurPos, n);
    if (result == ReloadResult::kTooLarge) return false;
    Rewind();
    // Without storage nothing consistent is left to read: later reads throw code 1.
    if (result == ReloadResult::kNoMemory) return false;
    // Closed but kept attached: the name and mark stay for Clear or the
    // destructor, and every later refill stops at once.
    if (m_pFileStream->eof()) m_pFileStream->close();
    return true;
}
