#include "libUtilSerialization/util_serializer.h"

#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "liblogclient/logcl_LogPrint.h"
#include "platform/utf16.h"

namespace {

constexpr std::uint32_t kVersionElementLength = 4;
constexpr std::uint32_t kAttachedBlockSize = 0x8000;

// Words go on the wire little-endian whatever the host order.
void StoreLE32(unsigned char* out, std::uint32_t value) {
    out[0] = static_cast<unsigned char>(value);
    out[1] = static_cast<unsigned char>(value >> 8);
    out[2] = static_cast<unsigned char>(value >> 16);
    out[3] = static_cast<unsigned char>(value >> 24);
}

// A length that does not fit the 32-bit length word cannot be encoded; the
// same error as a buffer that cannot grow any further.
std::uint32_t CheckedLength(std::size_t length) {
    if (length > std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
    return static_cast<std::uint32_t>(length);
}

}  // namespace

CSerializer::CSerializer() {
    WriteHeader();
}

std::uint32_t CSerializer::GetSize() {
    return m_dwBytesUsed;
}

ISerializer& CSerializer::GetSerializer() {
    return *this;
}

void CSerializer::WriteHeader() {
    unsigned char word[4];
    StoreLE32(word, kVersionElementLength);
    Append(word, sizeof word);
    StoreLE32(word, m_dwVersion);
    Append(word, sizeof word);
    ReadVersion();
}

void CSerializer::ReadVersion() {
    std::uint32_t elementLength = 0;
    CIPCMsgBuffer::operator>>(elementLength);
    CIPCMsgBuffer::operator>>(m_dwVersion);
}

bool CSerializer::InsertBlock(const void* source, std::uint32_t length) {
    if (source == nullptr) return false;
    unsigned char word[4];
    StoreLE32(word, length);
    Append(word, sizeof word);
    Append(source, length);
    return true;
}

bool CSerializer::ExtractBlock(void* destination, std::uint32_t* size) {
    const std::uint32_t length = PeekLength();
    if (size == nullptr) return false;
    if (*size < length || destination == nullptr) {
        // The element stays unread so that the caller can retry with room for it.
        *size = length;
        return false;
    }
    std::memset(destination, 0, *size);
    const ElementRead element = ReadElement();
    // The length word may lie in a file that another process rewrites: only
    // the length that the read checked is used, and only when it still fits.
    if (element.length > *size) ThrowChangedLength(__LINE__);
    if (element.length != 0) std::memcpy(destination, element.payload, element.length);
    return true;
}

CSerializer& CSerializer::operator<<(const char* text) {
    if (text == nullptr) text = "";
    const std::uint32_t length = CheckedLength(std::strlen(text) + 1);
    unsigned char word[4];
    StoreLE32(word, length);
    Append(word, sizeof word);
    Append(text, length);
    return *this;
}

CSerializer& CSerializer::operator<<(const std::wstring& text) {
    const std::u16string units = platform::ToUtf16(text);
    if (units.size() > (std::numeric_limits<std::uint32_t>::max() - 2) / 2) throw std::bad_alloc();
    const std::uint32_t length = static_cast<std::uint32_t>(units.size() * 2 + 2);
    std::string payload(length, '\0');
    for (std::size_t i = 0; i < units.size(); ++i) {
        payload[2 * i] = static_cast<char>(units[i] & 0xFF);
        payload[2 * i + 1] = static_cast<char>(units[i] >> 8);
    }
    InsertBlock(payload.data(), length);
    return *this;
}

CSerializer& CSerializer::operator>>(std::wstring& text) {
    const ElementRead element = ReadElement();
    const unsigned char* payload = element.payload;
    const auto length = static_cast<std::int32_t>(element.length);
    if (length <= 0) return *this;
    // The last unit is the terminator and is not copied. A one-byte element
    // holds no whole unit: it reads as the empty string.
    const std::int32_t count = length / 2 - 1;
    std::u16string units(count > 0 ? static_cast<std::size_t>(count) : 0, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i) {
        units[i] = static_cast<char16_t>(payload[2 * i] | (payload[2 * i + 1] << 8));
    }
    text = platform::FromUtf16(units.data(), units.size());
    return *this;
}

void CSerializer::ExtractFixed(void* value, std::uint32_t size) {
    if (PeekLength() > size) return;
    std::memset(value, 0, size);
    const ElementRead element = ReadElement();
    if (element.length > size) ThrowChangedLength(__LINE__);
    if (element.length != 0) std::memcpy(value, element.payload, element.length);
}

// One element through the cursor; its length is the one the read checked
// (the cursor's move), never the length word read again.
CSerializer::ElementRead CSerializer::ReadElement() {
    unsigned char* payload = nullptr;
    CIPCMsgBuffer::operator>>(payload);
    return {payload, m_dwCurPos - m_dwLastPos};
}

void CSerializer::ThrowChangedLength(int line) {
    throw CIPCMsgBufferException(kBufferOutOfRange, CMPEXA_WFILE, line);
}

bool CSerializer::Reset() {
    Clear();
    m_dwCurPos = 0;
    m_dwLastPos = 0;
    WriteHeader();
    return true;
}

void CSerializer::LoadFromBuffer(const unsigned char* bytes, std::uint32_t length) {
    // Bytes from this serializer's own storage would be wiped, or freed in
    // file mode, before they are copied: take them aside first.
    std::vector<unsigned char> own;
    if (StorageOverlaps(bytes, length)) {
        own.assign(bytes, bytes + length);
        bytes = own.data();
    }
    if (m_pFileStream) {
        Clear();
        m_pData = AllocateStorage(m_dwBlockSize);
        if (m_pData == nullptr) throw std::bad_alloc();
        m_dwBufSize = m_dwBlockSize;
        m_bOwnData = true;
    } else {
        m_dwBytesUsed = 0;
    }
    if (m_pData != nullptr) std::memset(m_pData, 0, m_dwBufSize);
    m_dwCurPos = 0;
    m_dwLastPos = 0;
    if (bytes != nullptr) LoadIntoMemory(bytes, length);
    ReadVersion();
}

// The loaded bytes always stay in memory: a reload into a buffer that has
// already grown past the file-mode threshold must not send them to a spill
// file, where the reads below would not find them. Growth follows the
// buffer's block rule.
void CSerializer::LoadIntoMemory(const unsigned char* bytes, std::uint32_t length) {
    if (m_dwBufSize - m_dwBytesUsed < length) {
        const std::uint64_t wanted = std::uint64_t{m_dwBufSize} + length;
        const std::uint64_t capacity = wanted + m_dwBlockSize - wanted % m_dwBlockSize;
        if (capacity > std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
        unsigned char* storage = AllocateStorage(static_cast<std::uint32_t>(capacity));
        if (storage == nullptr) throw std::bad_alloc();
        std::memset(storage, 0, static_cast<std::size_t>(capacity));
        if (m_dwBytesUsed != 0) std::memcpy(storage, m_pData, m_dwBytesUsed);
        if (FreesStorage()) ReleaseStorage(m_pData);
        m_pData = storage;
        m_dwBufSize = static_cast<std::uint32_t>(capacity);
        m_bOwnData = true;
        m_bBorrowedStorage = false;
    }
    if (length != 0) std::memcpy(m_pData + m_dwBytesUsed, bytes, length);
    m_dwBytesUsed += length;
}

void CSerializer::AttachBuffer(unsigned char* bytes, std::uint32_t length) {
    // The buffer's own block handed back to it is kept, not freed: it becomes
    // the storage again.
    if (bytes != nullptr && bytes == m_pData) {
        m_pData = nullptr;
        m_dwBufSize = 0;
        m_dwBytesUsed = 0;
    }
    Clear();
    m_pData = bytes;
    m_dwBufSize = bytes != nullptr ? length : 0;
    m_dwBytesUsed = m_dwBufSize;
    m_bOwnData = true;
    m_dwBlockSize = kAttachedBlockSize;
    m_pFileStream.reset();
    m_bDeleteFile = false;
    m_szFileName[0] = L'\0';
    m_dwCurPos = 0;
    m_dwLastPos = 0;
    ReadVersion();
}

CSerializer& CSerializer::operator=(const CSerializer& other) {
    if (this == &other) return *this;
    CAccBuffer::operator=(other);
    m_dwCurPos = 0;
    m_dwLastPos = 0;
    ReadVersion();
    return *this;
}

ISerializer& CSerializer::operator>>(ISerializable& object) {
    object.Deserialize(*this);
    return *this;
}

ISerializer& CSerializer::operator<<(ISerializable& object) {
    object.Serialize(*this);
    return *this;
}
