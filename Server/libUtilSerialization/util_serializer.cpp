#include "libUtilSerialization/util_serializer.h"

#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "liblogclient/logcl_LogPrint.h"
#include "platform/byte_order.h"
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

// True when every character is below U+10000: each is then its own UTF-16 unit.
bool OneUnitEach(const std::wstring& text) {
    std::uint32_t any = 0;
    for (const wchar_t c : text) any |= static_cast<std::uint32_t>(c) & ~std::uint32_t{0xFFFF};
    return any == 0;
}

template <typename Unit>
void PutUnitsLE(const Unit* units, std::size_t n, unsigned char* out) {
    for (std::size_t i = 0; i < n; ++i) {
        const auto unit = static_cast<std::uint32_t>(units[i]);
        out[2 * i] = static_cast<unsigned char>(unit);
        out[2 * i + 1] = static_cast<unsigned char>(unit >> 8);
    }
}

// The UTF-16LE units of text and a zero unit, 2 * units + 2 bytes at out.
void PutUtf16LE(const std::wstring& text, bool oneUnitEach, std::size_t units, unsigned char* out) {
    if (oneUnitEach) {
        PutUnitsLE(text.data(), text.size(), out);
    } else {
        const std::u16string converted = platform::ToUtf16(text);
        PutUnitsLE(converted.data(), converted.size(), out);
    }
    out[2 * units] = 0;
    out[2 * units + 1] = 0;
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
    return BytesHeld();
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
    const serialization::ElementView element = ReadElementView();
    // The length word may lie in a file that another process rewrites: only
    // the length that the read checked is used, and only when it still fits.
    if (element.size() > *size) ThrowChangedLength(__LINE__);
    if (!element.empty()) std::memcpy(destination, element.data(), element.size());
    return true;
}

CSerializer& CSerializer::operator<<(const char* text) {
    if (text == nullptr) text = "";
    const std::uint32_t length = CheckedLength(std::strlen(text) + 1);
    unsigned char word[4];
    StoreLE32(word, length);
    Append(word, sizeof word);
    if (m_textOutlivesBuffer) {
        AppendLasting(text, length);
    } else {
        Append(text, length);
    }
    return *this;
}

CSerializer& CSerializer::operator<<(const std::wstring& text) {
    const bool oneUnitEach = OneUnitEach(text);
    const std::size_t units =
        oneUnitEach ? text.size() : platform::Utf16Length(text.data(), text.size());
    if (units > (std::numeric_limits<std::uint32_t>::max() - 2) / 2) throw std::bad_alloc();
    const auto length = static_cast<std::uint32_t>(units * 2 + 2);
    // Far below the file-mode threshold the payload is encoded in place; near
    // it, or in file mode, it is made first, so that running out of memory
    // appends nothing of the element.
    const bool nearFileMode =
        InFileMode() ||
        std::uint64_t{Capacity()} + 2 * std::uint64_t{BlockSize()} + 8 >= kFileModeThreshold;
    if (!nearFileMode) {
        unsigned char word[4];
        StoreLE32(word, length);
        Append(word, sizeof word);
        if (unsigned char* room = AppendRoom(length)) {
            PutUtf16LE(text, oneUnitEach, units, room);
            return *this;
        }
    }
    std::string payload(length, '\0');
    PutUtf16LE(text, oneUnitEach, units, reinterpret_cast<unsigned char*>(payload.data()));
    if (nearFileMode) {
        InsertBlock(payload.data(), length);
    } else {
        Append(payload.data(), length);
    }
    return *this;
}

CSerializer& CSerializer::operator>>(std::wstring& text) {
    const serialization::ElementView element = ReadElementView();
    const unsigned char* payload = element.data();
    const auto length = static_cast<std::int32_t>(element.size());
    if (length <= 0) return *this;
    // The last unit is the terminator and is not copied. A one-byte element
    // holds no whole unit: it reads as the empty string.
    const std::int32_t count = length / 2 - 1;
    const std::u16string units =
        platform::Utf16LeUnits(payload, count > 0 ? 2 * static_cast<std::size_t>(count) : 0);
    text = platform::FromUtf16(units.data(), units.size());
    return *this;
}

void CSerializer::ExtractFixed(void* value, std::uint32_t size) {
    if (PeekLength() > size) return;
    std::memset(value, 0, size);
    const serialization::ElementView element = ReadElementView();
    if (element.size() > size) ThrowChangedLength(__LINE__);
    if (!element.empty()) std::memcpy(value, element.data(), element.size());
}

void CSerializer::ThrowChangedLength(int line) {
    throw CIPCMsgBufferException(kBufferOutOfRange, CMPEXA_WFILE, line);
}

bool CSerializer::Reset() {
    Clear();
    Rewind();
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
    if (InFileMode()) {
        Clear();
        RenewStorage(BlockSize());
    } else {
        WipeStorage();
    }
    Rewind();
    // The loaded bytes always stay in memory: a reload into a buffer that has
    // already grown past the file-mode threshold must not send them to a
    // spill file, where the reads below would not find them.
    if (bytes != nullptr) AppendToMemory(bytes, length);
    ReadVersion();
}

void CSerializer::AttachBuffer(unsigned char* bytes, std::uint32_t length) {
    // The buffer's own block handed back to it is kept, not freed: it becomes
    // the storage again.
    if (bytes != nullptr && bytes == Data()) ForgetStorage();
    Clear();
    AdoptStorage(bytes, length);
    SetBlockSize(kAttachedBlockSize);
    ForgetFile();
    Rewind();
    ReadVersion();
}

CSerializer& CSerializer::operator=(const CSerializer& other) {
    if (this == &other) return *this;
    CAccBuffer::operator=(other);
    Rewind();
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
