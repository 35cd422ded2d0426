#include "libUtilSerialization/util_ipc_msg_buffer.h"

#include <limits>

#include "liblogclient/logcl_LogPrint.h"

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

[[noreturn]] void Throw(int code, int line) {
    throw CIPCMsgBufferException(code, CMPEXA_WFILE, line);
}

}  // namespace

// Sums in 64 bits: a length near 2^32 must not wrap into a small one.
bool CIPCMsgBuffer::Available(std::uint32_t n) const {
    return Data() != nullptr && std::uint64_t{m_dwCurPos} + n <= BytesHeld();
}

std::uint32_t CIPCMsgBuffer::PeekLength() {
    if (!Available(4) && !(Refill(4) && Available(4))) Throw(kBufferOutOfRange, __LINE__);
    return serialization::FetchWordOnce(Data() + m_dwCurPos);
}

CIPCMsgBuffer& CIPCMsgBuffer::operator>>(std::uint32_t& value) {
    if (Data() == nullptr) Throw(kBufferInvalid, __LINE__);
    if (!Available(4) && !(Refill(4) && Available(4))) Throw(kBufferOutOfRange, __LINE__);
    value = serialization::FetchWordOnce(Data() + m_dwCurPos);
    m_dwLastPos = m_dwCurPos;
    m_dwCurPos += 4;
    return *this;
}

CIPCMsgBuffer& CIPCMsgBuffer::operator>>(unsigned char*& payload) {
    // The storage is the buffer's own writable block (or a read-write view):
    // the pointer form hands it out as the element operator always has.
    payload = const_cast<unsigned char*>(ReadElementView().data());
    return *this;
}

bool CIPCMsgBuffer::HasUnreadBytes() {
    return Available(1) || Refill(4);
}

serialization::ElementView CIPCMsgBuffer::ReadElementView() {
    if (Data() == nullptr) Throw(kBufferInvalid, __LINE__);
    if (!Available(4) && !(Refill(4) && Available(4))) Throw(kBufferOutOfRange, __LINE__);
    serialization::ElementReader reader(Data(), BytesHeld(), m_dwCurPos);
    serialization::ElementView view;
    const bool whole = reader.Next(&view) == serialization::ElementStatus::kRead;
    const std::uint32_t length = reader.Length();
    m_dwLastPos = m_dwCurPos;
    m_dwCurPos += 4;
    if (!whole) {
        // The refill asks for the length word's room too; a request that does
        // not fit 32 bits cannot be held and fails as a short file does.
        const bool refilled =
            std::uint64_t{length} + 4 <= kMax32 && Refill(length + 4) && Available(length);
        if (!refilled) ThrowSizeError(length, __LINE__);
        view = serialization::ElementView(Data() + m_dwCurPos, length);
    }
    m_dwLastPos = m_dwCurPos;
    m_dwCurPos += length;
    return view;
}

void CIPCMsgBuffer::ThrowSizeError(std::uint32_t length, int line) const {
    LogPrint(kLogFatalNumber, CMPEXA_WFILE, __LINE__,
             L"%s - CIPCMsgBuffer::operator >>() ==> size error  "
             L"(m_dwCurPos[%d]+iTotalBytes[%d]) > m_dwBytesUsed[%d]",
             L"CIPCMsgBuffer::operator >>", static_cast<int>(m_dwCurPos), static_cast<int>(length),
             static_cast<int>(BytesHeld()));
    Throw(kBufferOutOfRange, line);
}

bool CIPCMsgBuffer::Refill(std::uint32_t n) {
    std::fstream* stream = FileStream();
    if (stream == nullptr || !stream->is_open() || stream->eof() || stream->fail()) {
        return false;
    }
    const ReloadResult result = ReloadFromFile(m_dwCurPos, n);
    if (result == ReloadResult::kTooLarge) return false;
    Rewind();
    // Without storage nothing consistent is left to read: later reads throw code 1.
    if (result == ReloadResult::kNoMemory) return false;
    // Closed but kept attached: the name and mark stay for Clear or the
    // destructor, and every later refill stops at once.
    if (stream->eof()) stream->close();
    return true;
}
