#include "libUtilSerialization/cp_CCmdProtocolV2.h"

#include <cstring>
#include <cwchar>
#include <string>

#include "liblogclient/logcl_LogPrint.h"
#include "platform/env.h"
#include "platform/file_mapping.h"
#include "platform/spill_folder.h"
#include "platform/utf16.h"

// ==== building, resetting and sending =========================================
// (construction, header read-back, Reset, PrepareToSend, destruction)

namespace {
namespace sending {

constexpr std::uint32_t kControlBlockOffset = 12;
constexpr std::uint32_t kControlLengthOffset = 8;

// Numbers in the identity are written as signed 32-bit decimals, so a tick
// count of 2^31 or more reads negative.
void AppendSignedDecimal(std::wstring& out, std::uint32_t value) {
    const auto number = static_cast<std::int32_t>(value);
    // Magnitude in 64 bits: the most negative number has no positive twin in 32.
    std::int64_t magnitude = number < 0 ? -std::int64_t{number} : std::int64_t{number};
    wchar_t digits[16];
    std::size_t at = sizeof digits / sizeof digits[0];
    do {
        digits[--at] = static_cast<wchar_t>(L'0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (number < 0) digits[--at] = L'-';
    out.append(digits + at, digits + sizeof digits / sizeof digits[0]);
}

// Room for the sign and ten digits.
constexpr std::size_t kDecimalChars = 11;

// True when text read back from its UTF-16 form is text again: no surrogate
// that a neighbour could join, nothing past U+10FFFF.
bool ReadsBackAsItself(const std::wstring& text) {
    for (const wchar_t c : text) {
        const auto u = static_cast<std::uint32_t>(c);
        if ((u >= 0xD800 && u <= 0xDFFF) || u > 0x10FFFF) return false;
    }
    return true;
}

// "0105": format version 1, protocol revision 5. The text never changes, so
// it is formatted once.
const std::wstring& IdentityPrefix() {
    static const std::wstring prefix = [] {
        wchar_t text[5] = {};
        std::swprintf(text, 5, L"%.2d%.2d", 1, 5);
        return std::wstring(text);
    }();
    return prefix;
}

std::uint32_t LoadLE32(const unsigned char* bytes) {
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
}

}  // namespace sending
}  // namespace

CMsgSerializer::CMsgSerializer(const wchar_t* commandName, int storageMode) {
    const wchar_t* name = commandName != nullptr ? commandName : L"NULL";
    const std::size_t nameLength = std::wcslen(name);
    platform::Env& env = platform::Env::Current();
    const std::wstring& prefix = sending::IdentityPrefix();
    m_strIdentity.reserve(prefix.size() + nameLength + 3 * sending::kDecimalChars + 2);
    m_strIdentity = prefix;
    m_strIdentity.append(name, nameLength);
    sending::AppendSignedDecimal(m_strIdentity, env.TickCount());
    m_strIdentity += L'_';
    sending::AppendSignedDecimal(m_strIdentity, env.ProcessId());
    m_strIdentity += L'_';
    sending::AppendSignedDecimal(m_strIdentity, env.ThreadId());
    m_strCmdName.assign(name, nameLength);
    m_controlBlock.signature[0] = kControlSignature0;
    m_controlBlock.signature[1] = kControlSignature1;
    InsertBlock(&m_controlBlock, sizeof m_controlBlock);
    *this << m_strCmdName;
    const std::uint32_t identityAt = m_dwBytesUsed;
    *this << m_strIdentity;
    // Reading the header straight back would give the members their own
    // values again; the cursor is put where that reading would leave it, on
    // the identity's payload last. Only texts that would not come back as
    // themselves, or a header that went to a spill file, are read back.
    if (!InFileMode() && sending::ReadsBackAsItself(m_strIdentity)) {
        m_dwLastPos = identityAt + 4;
        m_dwCurPos = m_dwBytesUsed;
    } else {
        ReadHeaderElements();
    }
    // Narrow strings inserted into a message stay with its caller until the
    // message is sent or destroyed (the exports' arguments do): a large one
    // goes to the spill file from where it is.
    m_bTextOutlivesBuffer = true;
    if (storageMode == kStorageFile) CreateFileModeFile();
}

CMsgSerializer::~CMsgSerializer() {
    if (HoldsResultMapFile()) {
        CloseResultMapFile();
    } else {
        // A half-opened result file must not leak its handles.
        platform::CloseHandle(m_hResultMapping);
        platform::CloseHandle(m_hResultFile);
    }
    // The strings go in reverse order of declaration, then the buffer base
    // closes a still-open spill file and leaves it on disk for the receiver.
}

void CMsgSerializer::ReadHeaderElements() {
    *this >> m_controlBlock;
    *this >> m_strCmdName;
    *this >> m_strIdentity;
}

void CMsgSerializer::WriteHeaderElements() {
    InsertBlock(&m_controlBlock, sizeof m_controlBlock);
    *this << m_strCmdName;
    *this << m_strIdentity;
}

bool CMsgSerializer::HoldsResultMapFile() const {
    return !m_strResultFileName.empty() && m_hResultFile != platform::kNoHandle &&
           m_hResultMapping != platform::kNoHandle;
}

void CMsgSerializer::CloseResultMapFile() {
    // The buffer's data block normally is the view itself; any other block
    // is the buffer's own and stays for Clear or the destructor to free.
    const bool dataIsView = m_pResultView != nullptr && m_pData == m_pResultView;
    if (m_hResultMapping != platform::kNoHandle) {
        if (m_pResultView != nullptr) platform::UnmapWholeView(m_pResultView, m_llResultFileSize);
        platform::CloseHandle(m_hResultMapping);
        m_hResultMapping = platform::kNoHandle;
    }
    if (m_hResultFile != platform::kNoHandle) {
        platform::CloseHandle(m_hResultFile);
        m_hResultFile = platform::kNoHandle;
    }
    if (!m_strResultFileName.empty()) platform::DeleteFileAt(m_strResultFileName.c_str());
    m_llResultFileSize = 0;
    m_pResultView = nullptr;
    m_strResultFileName.clear();
    if (dataIsView) {
        m_pData = nullptr;
        m_bBorrowedStorage = false;
        m_dwBufSize = 0;
        m_dwBytesUsed = 0;
    }
}

void CMsgSerializer::ReleaseResultMapFile() {
    CloseResultMapFile();
    // Afterwards the message is a blank one: name "NULL", a new identity,
    // version 1 and a fresh control block.
    const CMsgSerializer blank(nullptr, kStorageMemory);
    CAccBuffer::operator=(blank);
    m_dwCurPos = 0;
    m_dwLastPos = 0;
    ReadVersion();
    ReadHeaderElements();
}

bool CMsgSerializer::Reset() {
    if (HoldsResultMapFile()) ReleaseResultMapFile();
    Clear();
    Rewind();
    WriteHeader();
    WriteHeaderElements();
    ReadHeaderElements();
    return true;
}

bool CMsgSerializer::PrepareToSend() {
    if (!InFileMode()) return true;
    // A body that did not reach the disk whole must not be sent as a path;
    // the sender refuses a message whose file failed.
    CloseFileStream();
    const bool fileError = HasFileError();
    GrantFileAccess(m_szFileName);
    Reset();
    m_bFileError = fileError;

    const std::u16string path = platform::ToUtf16(m_szFileName, std::wcslen(m_szFileName));
    const auto length = static_cast<std::uint32_t>(path.size() * 2 + 2);
    std::string element(4 + std::size_t{length}, '\0');
    for (int i = 0; i < 4; ++i) element[i] = static_cast<char>(length >> (8 * i));
    for (std::size_t i = 0; i < path.size(); ++i) {
        element[4 + 2 * i] = static_cast<char>(path[i] & 0xFF);
        element[4 + 2 * i + 1] = static_cast<char>(path[i] >> 8);
    }
    Append(element.data(), static_cast<std::uint32_t>(element.size()));

    m_controlBlock.flags = (m_controlBlock.flags & ~kFlagReserved1) | kFlagBodyInFile;
    if (m_pData != nullptr &&
        m_dwBytesUsed >= sending::kControlBlockOffset + sizeof m_controlBlock &&
        sending::LoadLE32(m_pData + sending::kControlLengthOffset) == sizeof m_controlBlock) {
        std::memcpy(m_pData + sending::kControlBlockOffset, &m_controlBlock, sizeof m_controlBlock);
    }
    return true;
}

// ==== reading: loading, body files, result map files ==========================
// A message names its body file by path; only spill-form files are followed,
// and a chain of body files is followed a few levels deep at most.

#include <algorithm>
#include <limits>
#include <vector>

namespace {
namespace reading {

// Files from this size on are mapped instead of copied.
constexpr std::int64_t kMapThreshold = 52428800;
// Piece size of the copy, and the amount copied before the rest is left to Refill.
constexpr std::size_t kTransferSize = 1024;
constexpr std::size_t kGatherLimit = 268435456;
constexpr int kHeaderElements = 4;
// PrepareToSend makes one level; a few more allow a relay, never a loop.
constexpr int kMaxBodyFileDepth = 4;
// m_szFileName holds this many characters before its terminator.
constexpr std::size_t kMaxFileNameChars = platform::kSpillPathChars - 1;

constexpr std::uint32_t kControlBlockOffset = 12;
constexpr std::uint32_t kControlLengthOffset = 8;

std::uint32_t LoadLE32(const unsigned char* bytes) {
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
}

// Counts one level of body-file chain for the life of a scope, exceptions included.
class DepthGuard {
  public:
    explicit DepthGuard(int& depth) : m_depth(depth) { ++m_depth; }
    ~DepthGuard() { --m_depth; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

  private:
    int& m_depth;
};

// A path from a message that may be followed: a spill-form file whose whole
// name fits the buffer's file name (a cut name would name another file).
bool MayFollow(const std::wstring& path) {
    return !path.empty() && path.size() <= kMaxFileNameChars &&
           platform::IsSpillFormFile(path.c_str());
}

// Size of the stream in bytes by seeking to its end and back; -1 when the
// stream is in a failed state (not opened, for one).
std::int64_t StreamSize(std::fstream& stream) {
    stream.seekg(0, std::ios::end);
    const std::int64_t size = static_cast<std::int64_t>(stream.tellg());
    stream.seekg(0, std::ios::beg);
    return size;
}

// Reads up to count bytes into buffer (count <= kTransferSize); what came.
std::size_t ReadPiece(std::fstream& stream, unsigned char* buffer, std::size_t count) {
    stream.read(reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(count));
    return static_cast<std::size_t>(stream.gcount());
}

// Gathers a body file's bytes through a small transfer buffer: the four
// header elements, then pieces until the end of the file or the limit. An
// element of any length is copied in pieces, and a length word the file cuts
// short keeps in its missing bytes what the buffer held (zeros before the
// first read), so a body cut inside its header does not read as a whole
// message with empty elements. The collection always holds the file's bytes
// in order, never more than the limit plus one piece, and at least the 16
// bytes of four length words.
class Gatherer {
  public:
    Gatherer(std::fstream& stream, std::int64_t size) : m_stream(stream) {
        if (size > 0) {
            m_bytes.reserve(static_cast<std::size_t>(std::min<std::int64_t>(
                size, static_cast<std::int64_t>(kGatherLimit + kTransferSize))));
        }
    }

    std::string Gather() {
        bool full = false;
        for (int i = 0; i < kHeaderElements && !full; ++i) full = !CopyElement();
        if (!full) CopyRest();
        return std::move(m_bytes);
    }

  private:
    // False once the limit is reached.
    bool CopyElement() {
        ReadPiece(m_stream, m_buffer, 4);
        Append(4);
        std::uint32_t remaining = LoadLE32(m_buffer);
        while (remaining > 0) {
            const std::size_t want = std::min<std::size_t>(remaining, kTransferSize);
            const std::size_t got = ReadPiece(m_stream, m_buffer, want);
            if (got == 0) break;
            Append(got);
            remaining -= static_cast<std::uint32_t>(got);
            if (Full()) return false;
            if (got < want) break;
        }
        return true;
    }

    void CopyRest() {
        while (!m_stream.eof()) {
            const std::size_t got = ReadPiece(m_stream, m_buffer, kTransferSize);
            if (got == 0) break;
            Append(got);
            std::memset(m_buffer, 0, sizeof m_buffer);
            if (Full()) break;
        }
    }

    void Append(std::size_t count) {
        m_bytes.append(reinterpret_cast<const char*>(m_buffer), count);
    }
    bool Full() const { return m_bytes.size() >= kGatherLimit; }

    std::fstream& m_stream;
    std::string m_bytes;
    unsigned char m_buffer[kTransferSize] = {};
};

// Copies name into the buffer's file name. False when it does not fit: the
// name is then left empty, since a cut name would name some other file.
bool TakeFileName(wchar_t (&target)[platform::kSpillPathChars], const wchar_t* name) {
    const std::size_t length = std::wcslen(name);
    if (length > kMaxFileNameChars) {
        target[0] = L'\0';
        return false;
    }
    std::wmemcpy(target, name, length);
    target[length] = L'\0';
    return true;
}

}  // namespace reading
}  // namespace

void CMsgSerializer::LoadFromBuffer(const unsigned char* bytes, std::uint32_t length) {
    // Bytes inside this message's own storage (a mapped view included) would
    // be wiped or unmapped before they are copied: take them aside first.
    std::vector<unsigned char> own;
    if (StorageOverlaps(bytes, length)) {
        own.assign(bytes, bytes + length);
        bytes = own.data();
    }
    // The view is the file's bytes: never grown, freed or overwritten.
    if (HoldsResultMapFile()) ReleaseResultMapFile();
    CSerializer::LoadFromBuffer(bytes, length);
    ReadHeaderElements();
    if ((m_controlBlock.flags & kFlagBodyInFile) == 0) return;

    std::wstring path;
    *this >> path;
    path.resize(std::wcslen(path.c_str()));
    // A path that is not a spill file, or a chain too deep, reads as a file
    // that cannot be opened: nothing outside the spill files is read, mapped
    // or deleted on a peer's word.
    if (m_nBodyFileDepth >= reading::kMaxBodyFileDepth || !reading::MayFollow(path)) {
        ReadBodyStream(path.c_str(), std::make_unique<std::fstream>());
        return;
    }
    reading::DepthGuard depth(m_nBodyFileDepth);
    ReadFile(path.c_str());
}

void CMsgSerializer::AttachBuffer(unsigned char* bytes, std::uint32_t length) {
    const bool attachingView = bytes != nullptr && bytes == m_pResultView;
    if (!attachingView && HoldsResultMapFile()) ReleaseResultMapFile();
    // The view is never freed as heap memory.
    if (m_pResultView != nullptr && m_pData == m_pResultView) {
        m_pData = nullptr;
        m_dwBufSize = 0;
        m_dwBytesUsed = 0;
    }
    // An append to a message that reads a mapped file copies the view rather
    // than reallocating or freeing it; the mark must stand also when the
    // version read raises, as the view then stays the storage.
    try {
        CSerializer::AttachBuffer(bytes, length);
    } catch (...) {
        m_bBorrowedStorage = attachingView;
        throw;
    }
    m_bBorrowedStorage = attachingView;
    ReadHeaderElements();
}

// Callers that pass their own name are trusted; names taken from a message
// are checked before they get here (LoadFromBuffer).
void CMsgSerializer::ReadFile(const wchar_t* fileName) {
    const wchar_t* name = fileName != nullptr ? fileName : L"";
    std::int64_t size = 0;
    {
        platform::UniqueHandle probe(platform::OpenExistingFile(name, false));
        if (probe.Valid() && !platform::FileSize(probe.Get(), &size)) size = 0;
    }
    if (size < reading::kMapThreshold) {
        InternalReadFile(name);
        return;
    }
    LogPrint(kLogDebug, CMPEXA_WFILE, __LINE__, L"%s - Use memory mapped file to read: %s",
             L"CMsgSerializer::ReadFile", name);
    IPCResultFromFileByMemMap(name);
}

bool CMsgSerializer::InternalReadFile(const wchar_t* fileName) {
    const wchar_t* name = fileName != nullptr ? fileName : L"";
    return ReadBodyStream(
        name, platform::Env::Current().OpenFileStream(name, std::ios::in | std::ios::binary));
}

bool CMsgSerializer::ReadBodyStream(const wchar_t* name, std::unique_ptr<std::fstream> stream) {
    m_strMsgFileName = name;
    const std::int64_t size = reading::StreamSize(*stream);
    LogPrint(kLogDebug, CMPEXA_WFILE, __LINE__, L"%s - [File mode] File name = %s, file size = %d",
             L"CMsgSerializer::InternalReadFile", name,
             static_cast<int>(static_cast<std::int32_t>(size)));

    const std::string collection = reading::Gatherer(*stream, size).Gather();
    Reset();
    LoadFromBuffer(reinterpret_cast<const unsigned char*>(collection.data()),
                   static_cast<std::uint32_t>(collection.size()));

    // The body named a further body file, which now holds the message (its
    // stream or its mapping): this one is used up.
    if (m_pFileStream || HoldsResultMapFile()) {
        stream.reset();
        if (std::wcslen(name) <= reading::kMaxFileNameChars) platform::DeleteFileAt(name);
        return true;
    }
    if (stream->eof()) stream->close();
    m_pFileStream = std::move(stream);
    m_bDeleteFile = reading::TakeFileName(m_szFileName, name);
    return true;
}

bool CMsgSerializer::IPCResultFromFileByMemMap(const wchar_t* fileName) {
    Reset();
    m_strResultFileName = fileName != nullptr ? fileName : L"";
    const int statError = platform::StatFile(m_strResultFileName.c_str());
    if (statError != 0) {
        // "%S" takes a narrow string: the name goes in the system's narrow encoding.
        const std::string narrowName = platform::NarrowFileName(m_strResultFileName.c_str());
        LogPrint(kLogDebug, CMPEXA_WFILE, __LINE__, L"%s - Failed to call stat file %S. err = %d",
                 L"IPCResultFromFileByMemMap", narrowName.c_str(), statError);
    } else {
        CreateIPCResultMapFile();
    }

    if (m_pResultView != nullptr && m_llResultFileSize > 0) {
        if (FreesStorage()) ReleaseStorage(m_pData);
        m_pData = nullptr;
        m_dwBufSize = 0;
        m_dwBytesUsed = 0;
        AttachBuffer(static_cast<unsigned char*>(m_pResultView),
                     static_cast<std::uint32_t>(m_llResultFileSize));
        return true;
    }
    DropUnusableResultFile();
    m_controlBlock.resultCode = kResultNoMemory;
    if (m_pData != nullptr &&
        m_dwBytesUsed >= reading::kControlBlockOffset + sizeof m_controlBlock &&
        reading::LoadLE32(m_pData + reading::kControlLengthOffset) == sizeof m_controlBlock) {
        std::memcpy(m_pData + reading::kControlBlockOffset, &m_controlBlock, sizeof m_controlBlock);
    }
    return false;
}

void CMsgSerializer::CreateIPCResultMapFile() {
    m_hResultFile = platform::OpenExistingFile(m_strResultFileName.c_str(), true);
    std::int64_t size = 0;
    m_llResultFileSize = platform::FileSize(m_hResultFile, &size) ? size : 0;
    // The buffer counts in 32 bits: a larger view would be read cut short.
    if (m_llResultFileSize > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
        LogPrint(kLogDebug, CMPEXA_WFILE, __LINE__, L"%s - File too large to map! size = %lld",
                 L"CreateIPCResultMapFile", static_cast<long long>(m_llResultFileSize));
        CloseUnusedResultHandles();
        return;
    }
    m_hResultMapping = platform::CreateFileMappingReadWrite(m_hResultFile, m_llResultFileSize);
    if (m_hResultMapping != platform::kNoHandle) {
        m_pResultView = platform::MapWholeView(m_hResultMapping, m_llResultFileSize);
        if (m_pResultView == nullptr) {
            const std::uint32_t error = platform::LastError();
            LogPrint(kLogDebug, CMPEXA_WFILE, __LINE__, L"%s - MapViewOfFile failed! err = %d",
                     L"CreateIPCResultMapFile", static_cast<int>(error));
            CloseUnusedResultHandles();
        }
        return;
    }
    const std::uint32_t error = platform::LastError();
    LogPrint(kLogDebug, CMPEXA_WFILE, __LINE__, L"%s - CreateFileMappingW failed! err = %d",
             L"CreateIPCResultMapFile", static_cast<int>(error));
    m_pResultView = nullptr;
    CloseUnusedResultHandles();
}

// A file that cannot be mapped is not held: its handles are closed at once
// and the file stays on disk, as it was never taken over.
void CMsgSerializer::CloseUnusedResultHandles() {
    platform::CloseHandle(m_hResultMapping);
    m_hResultMapping = platform::kNoHandle;
    platform::CloseHandle(m_hResultFile);
    m_hResultFile = platform::kNoHandle;
}

// A result file that could not be used keeps no view and no handle open; it
// stays on disk, as it was never taken over.
void CMsgSerializer::DropUnusableResultFile() {
    if (m_pResultView != nullptr) {
        if (m_pData == m_pResultView) {
            m_pData = nullptr;
            m_bBorrowedStorage = false;
            m_dwBufSize = 0;
            m_dwBytesUsed = 0;
        }
        platform::UnmapWholeView(m_pResultView, m_llResultFileSize);
        m_pResultView = nullptr;
    }
    CloseUnusedResultHandles();
    m_llResultFileSize = 0;
}
