// The reading side of the command message: loading and attaching bytes,
// body files copied or mapped by size, and result map files. A message names
// its body file by path; only spill-form files are followed, a chain of body
// files is followed a few levels deep at most, and when the receiver names
// the sender, only files that the sender owns, opened once and claimed.
#include <algorithm>
#include <cstring>
#include <cwchar>
#include <limits>
#include <string>
#include <vector>

#include "libUtilSerialization/cp_CCmdProtocolV2.h"
#include "libUtilSerialization/cp_CCmdProtocolV2_layout.h"
#include "libUtilSerialization/cp_result_file_mapping.h"
#include "libUtilSerialization/util_element_reader.h"
#include "liblogclient/logcl_LogPrint.h"
#include "platform/env.h"
#include "platform/file_mapping.h"
#include "platform/foreign_file.h"
#include "platform/spill_folder.h"

namespace {
namespace reading {

// Piece size of the copy, and the amount copied before the rest is left to Refill.
constexpr std::size_t kTransferSize = 1024;
constexpr std::size_t kGatherLimit = 268435456;
constexpr int kHeaderElements = 4;
// PrepareToSend makes one level; a few more allow a relay, never a loop.
constexpr int kMaxBodyFileDepth = 4;
// m_szFileName holds this many characters before its terminator.
constexpr std::size_t kMaxFileNameChars = platform::kSpillPathChars - 1;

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
    return path.size() <= kMaxFileNameChars && platform::IsSpillFormFile(path.c_str());
}

// Size of the stream in bytes by seeking to its end and back; -1 when the
// stream is in a failed state (not opened, for one).
std::int64_t StreamSize(std::fstream& stream) {
    stream.seekg(0, std::ios::end);
    const std::int64_t size = static_cast<std::int64_t>(stream.tellg());
    stream.seekg(0, std::ios::beg);
    return size;
}

// Where a body's bytes come from: a stream opened by name, or the handle of
// a claimed file.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Reads up to count bytes (count <= kTransferSize); what came, 0 at the end.
    virtual std::size_t Read(unsigned char* buffer, std::size_t count) = 0;
    virtual bool AtEnd() const = 0;
};

class StreamSource final : public ByteSource {
  public:
    explicit StreamSource(std::fstream& stream) : m_stream(stream) {}
    std::size_t Read(unsigned char* buffer, std::size_t count) override {
        m_stream.read(reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(count));
        return static_cast<std::size_t>(m_stream.gcount());
    }
    bool AtEnd() const override { return m_stream.eof(); }

  private:
    std::fstream& m_stream;
};

class HandleSource final : public ByteSource {
  public:
    explicit HandleSource(platform::Handle file) : m_file(file) {}
    std::size_t Read(unsigned char* buffer, std::size_t count) override {
        std::uint32_t got = 0;
        if (m_end ||
            !platform::ReadFromFile(m_file, buffer, static_cast<std::uint32_t>(count), &got)) {
            got = 0;
        }
        if (got == 0) m_end = true;
        return got;
    }
    bool AtEnd() const override { return m_end; }

  private:
    platform::Handle m_file;
    bool m_end = false;
};

// Gathers a body file's bytes through a small transfer buffer: the four
// header elements, then pieces until the end of the file or the limit. An
// element of any length is copied in pieces, and a length word the file cuts
// short keeps in its missing bytes what the buffer held (zeros before the
// first read), so a body cut inside its header does not read as a whole
// message with empty elements. The collection always holds the file's bytes
// in order, never more than the limit plus one piece, and at least the 16
// bytes of four length words. Every length is taken from the transfer
// buffer, which only this reader writes.
class Gatherer {
  public:
    Gatherer(ByteSource& source, std::int64_t size) : m_source(source) {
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
        m_source.Read(m_buffer, 4);
        Append(4);
        std::uint32_t remaining = serialization::FetchWordOnce(m_buffer);
        while (remaining > 0) {
            const std::size_t want = std::min<std::size_t>(remaining, kTransferSize);
            const std::size_t got = m_source.Read(m_buffer, want);
            if (got == 0) break;
            Append(got);
            remaining -= static_cast<std::uint32_t>(got);
            if (Full()) return false;
            if (got < want) break;
        }
        return true;
    }

    void CopyRest() {
        while (!m_source.AtEnd()) {
            const std::size_t got = m_source.Read(m_buffer, kTransferSize);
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

    ByteSource& m_source;
    std::string m_bytes;
    unsigned char m_buffer[kTransferSize] = {};
};

}  // namespace reading
}  // namespace

// ---- letting go ----------------------------------------------------------------

CMsgSerializer::~CMsgSerializer() {
    if (HoldsResultMapFile()) {
        CloseResultMapFile();
    } else {
        // A half-opened result file must not leak its handles.
        platform::CloseHandle(m_hResultMapping);
        platform::CloseHandle(m_hResultFile);
    }
    // The claimed body goes with its member, the strings in reverse order of
    // declaration, then the buffer base closes a still-open spill file and
    // leaves it on disk for the receiver.
}

void CMsgSerializer::LetGoOfReadFiles() {
    if (HoldsResultMapFile()) ReleaseResultMapFile();
    m_claimedBody.reset();
}

bool CMsgSerializer::Reset() {
    LetGoOfReadFiles();
    RebuildHeader();
    return true;
}

// ---- loading and attaching -------------------------------------------------

void CMsgSerializer::LoadFromBuffer(const unsigned char* bytes, std::uint32_t length) {
    Load(bytes, length, nullptr);
}

void CMsgSerializer::LoadFromBuffer(const unsigned char* bytes, std::uint32_t length,
                                    const platform::SenderIdentity& sender) {
    // A receiver that could not tell who sent the message named a sender all
    // the same: its body files are trusted no more than a stranger's.
    // (Made per call: a static here would be destroyed at exit under a
    // reader still running.)
    const platform::SenderIdentity nobody(std::string(1, '\0'));
    Load(bytes, length, sender.Known() ? &sender : &nobody);
}

void CMsgSerializer::Load(const unsigned char* bytes, std::uint32_t length,
                          const platform::SenderIdentity* sender) {
    // Bytes inside this message's own storage (a mapped view included) would
    // be wiped or unmapped before they are copied: take them aside first.
    std::vector<unsigned char> own;
    if (StorageOverlaps(bytes, length)) {
        own.assign(bytes, bytes + length);
        bytes = own.data();
    }
    // The view is the file's bytes: never grown, freed or overwritten.
    LetGoOfReadFiles();
    CSerializer::LoadFromBuffer(bytes, length);
    ReadHeaderElements();
    if ((m_controlBlock.flags & kFlagBodyInFile) == 0) return;

    std::wstring path;
    *this >> path;
    path.resize(std::wcslen(path.c_str()));
    // A path that is not a spill file, or a chain too deep, reads as a file
    // that cannot be opened: nothing outside the spill files is read, mapped
    // or deleted on a peer's word.
    if (m_bodyFileDepth >= reading::kMaxBodyFileDepth || !reading::MayFollow(path)) {
        ReadBodyStream(path.c_str(), std::make_unique<std::fstream>());
        return;
    }
    reading::DepthGuard depth(m_bodyFileDepth);
    if (sender == nullptr) {
        ReadFile(path.c_str());
    } else {
        ReadSendersFile(path.c_str(), *sender);
    }
}

void CMsgSerializer::AttachBuffer(unsigned char* bytes, std::uint32_t length) {
    const bool attachingView = bytes != nullptr && bytes == m_pResultView;
    if (!attachingView && HoldsResultMapFile()) ReleaseResultMapFile();
    m_claimedBody.reset();
    // The view is never freed as heap memory.
    if (DataIsView()) ForgetView();
    // An append to a message that reads a mapped file copies the view rather
    // than reallocating or freeing it; the mark must stand also when the
    // version read raises, as the view then stays the storage.
    try {
        CSerializer::AttachBuffer(bytes, length);
    } catch (...) {
        MarkStorageBorrowed(attachingView);
        throw;
    }
    MarkStorageBorrowed(attachingView);
    ReadHeaderElements();
}

// Loads the gathered bytes of a body file into the message, following a
// further body file with the same sender.
void CMsgSerializer::LoadCollection(const std::string& collection,
                                    const platform::SenderIdentity* sender) {
    Reset();
    const auto* bytes = reinterpret_cast<const unsigned char*>(collection.data());
    const auto length = static_cast<std::uint32_t>(collection.size());
    if (sender == nullptr) {
        LoadFromBuffer(bytes, length);
    } else {
        Load(bytes, length, sender);
    }
}

// ---- body files --------------------------------------------------------------

// Callers that pass their own name are trusted; names taken from a message
// are checked before they get here (Load).
void CMsgSerializer::ReadFile(const wchar_t* fileName) {
    const wchar_t* name = fileName != nullptr ? fileName : L"";
    std::int64_t size = 0;
    {
        platform::UniqueHandle probe(platform::OpenExistingFile(name, false));
        if (probe.Valid() && !platform::FileSize(probe.Get(), &size)) size = 0;
    }
    if (size < m_mapBodyFrom) {
        InternalReadFile(name);
        return;
    }
    LogPrint(kLogDebug, cmdprotocol::SourceFile(), __LINE__,
             L"%s - Use memory mapped file to read: %s", L"CMsgSerializer::ReadFile", name);
    IPCResultFromFileByMemMap(name);
}

// The file a sender's message names: opened once, checked and claimed on
// the handle, then copied or mapped through that handle alone. A file that
// is refused reads as one that cannot be opened.
void CMsgSerializer::ReadSendersFile(const wchar_t* name, const platform::SenderIdentity& sender) {
    platform::UniqueHandle file(platform::OpenForeignFile(name, sender, true));
    std::int64_t size = 0;
    if (!file.Valid()) {
        ReadBodyStream(name, std::make_unique<std::fstream>());
        return;
    }
    if (!platform::FileSize(file.Get(), &size)) size = 0;
    if (size < m_mapBodyFrom) {
        ReadClaimedBody(name, std::move(file), size, sender);
        return;
    }
    LogPrint(kLogDebug, cmdprotocol::SourceFile(), __LINE__,
             L"%s - Use memory mapped file to read: %s", L"CMsgSerializer::ReadFile", name);
    MapResultFile(name, std::move(file));
}

bool CMsgSerializer::InternalReadFile(const wchar_t* fileName) {
    const wchar_t* name = fileName != nullptr ? fileName : L"";
    return ReadBodyStream(
        name, platform::Env::Current().OpenFileStream(name, std::ios::in | std::ios::binary));
}

void CMsgSerializer::LogBodySize(const wchar_t* name, std::int64_t size) {
    LogPrint(kLogDebug, cmdprotocol::SourceFile(), __LINE__,
             L"%s - [File mode] File name = %s, file size = %d",
             L"CMsgSerializer::InternalReadFile", name,
             static_cast<int>(static_cast<std::int32_t>(size)));
}

// The body named a further body file, which now holds the message (its
// stream or its mapping): the one just read is used up.
bool CMsgSerializer::BodyHandedOn() const {
    return InFileMode() || m_claimedBody != nullptr || HoldsResultMapFile();
}

bool CMsgSerializer::ReadBodyStream(const wchar_t* name, std::unique_ptr<std::fstream> stream) {
    m_strMsgFileName = name;
    const std::int64_t size = reading::StreamSize(*stream);
    LogBodySize(name, size);

    reading::StreamSource source(*stream);
    const std::string collection = reading::Gatherer(source, size).Gather();
    LoadCollection(collection, nullptr);
    if (BodyHandedOn()) {
        stream.reset();
        if (std::wcslen(name) <= reading::kMaxFileNameChars) platform::DeleteFileAt(name);
        return true;
    }
    if (stream->eof()) stream->close();
    AttachBodyStream(std::move(stream), name);
    return true;
}

bool CMsgSerializer::ReadClaimedBody(const wchar_t* name, platform::UniqueHandle file,
                                     std::int64_t size, const platform::SenderIdentity& sender) {
    m_strMsgFileName = name;
    LogBodySize(name, size);

    reading::HandleSource source(file.Get());
    const std::string collection = reading::Gatherer(source, size).Gather();
    // A body that does not load keeps its file (the handle closes with the
    // raise); one that loads is deleted through the claim once let go of.
    LoadCollection(collection, &sender);
    auto claim = std::make_unique<cmdprotocol::ClaimedBodyFile>(std::move(file), name);
    if (BodyHandedOn()) return true;  // the claim goes now, and the file with it
    // Only the claim deletes the file: the buffer keeps no name to delete by.
    m_claimedBody = std::move(claim);
    return true;
}

// The buffer holds the body's stream from now on; with a name, it deletes
// the file by that name when it lets go of the stream (a name too long to
// keep whole is not kept, and the file is not deleted).
void CMsgSerializer::AttachBodyStream(std::unique_ptr<std::fstream> stream,
                                      const wchar_t* deleteByName) {
    AttachFileStream(std::move(stream));
    ForgetFile();
    if (deleteByName != nullptr) MarkFileForDeletion(NameFile(deleteByName));
}

// ---- result map files ----------------------------------------------------------

bool CMsgSerializer::HoldsResultMapFile() const {
    return !m_strResultFileName.empty() && m_hResultFile != platform::kNoHandle &&
           m_hResultMapping != platform::kNoHandle;
}

// The buffer lets go of a view it read without freeing it (the file's bytes).
void CMsgSerializer::ForgetView() {
    ForgetStorage();
}

bool CMsgSerializer::DataIsView() const {
    return m_pResultView != nullptr && Data() == static_cast<const unsigned char*>(m_pResultView);
}

void CMsgSerializer::CloseResultMapFile() {
    // The buffer's data block normally is the view itself; any other block
    // is the buffer's own and stays for Clear or the destructor to free.
    const bool dataIsView = DataIsView();
    // Without a mapping the view was never made (or is already gone).
    void* view = m_hResultMapping != platform::kNoHandle ? m_pResultView : nullptr;
    cmdprotocol::ResultFileMapping held(m_hResultFile, m_hResultMapping, view, m_llResultFileSize);
    m_hResultFile = platform::kNoHandle;
    m_hResultMapping = platform::kNoHandle;
    if (!m_strResultFileName.empty()) held.CloseAndDelete(m_strResultFileName.c_str());
    m_llResultFileSize = 0;
    m_pResultView = nullptr;
    m_strResultFileName.clear();
    if (dataIsView) ForgetView();
}

void CMsgSerializer::ReleaseResultMapFile() {
    CloseResultMapFile();
    // Afterwards the message is a blank one: name "NULL", a new identity,
    // version 1 and a fresh control block.
    const CMsgSerializer blank(nullptr, kStorageMemory);
    CAccBuffer::operator=(blank);
    Rewind();
    ReadVersion();
    ReadHeaderElements();
}

bool CMsgSerializer::IPCResultFromFileByMemMap(const wchar_t* fileName) {
    return MapResultFile(fileName, platform::UniqueHandle());
}

bool CMsgSerializer::MapResultFile(const wchar_t* fileName, platform::UniqueHandle claimed) {
    Reset();
    m_strResultFileName = fileName != nullptr ? fileName : L"";
    if (claimed.Valid()) {
        // Already open: what is mapped is the file that was checked.
        MapOpenedResultFile(std::move(claimed));
    } else if (!platform::StatFile(m_strResultFileName.c_str())) {
        const int statError = static_cast<int>(platform::LastError());
        // "%S" takes a narrow string: the name goes in the system's narrow encoding.
        const std::string narrowName = platform::NarrowFileName(m_strResultFileName.c_str());
        LogPrint(kLogDebug, cmdprotocol::SourceFile(), __LINE__,
                 L"%s - Failed to call stat file %S. err = %d", L"IPCResultFromFileByMemMap",
                 narrowName.c_str(), statError);
    } else {
        CreateIPCResultMapFile();
    }

    if (m_pResultView != nullptr && m_llResultFileSize > 0) {
        DropStorage();
        AttachBuffer(static_cast<unsigned char*>(m_pResultView),
                     static_cast<std::uint32_t>(m_llResultFileSize));
        return true;
    }
    DropUnusableResultFile();
    m_controlBlock.resultCode = kResultNoMemory;
    StoreControlBlock();
    return false;
}

void CMsgSerializer::CreateIPCResultMapFile() {
    MapOpenedResultFile(
        platform::UniqueHandle(platform::OpenExistingFile(m_strResultFileName.c_str(), true)));
}

// Maps the open file into the members; on any failure nothing stays open
// (the mapping's owner closes what it holds) and the file stays on disk, as
// it was never taken over.
void CMsgSerializer::MapOpenedResultFile(platform::UniqueHandle file) {
    cmdprotocol::ResultFileMapping mapping(file.Release());
    mapping.TakeSize();
    m_llResultFileSize = mapping.Size();
    // The buffer counts in 32 bits: a larger view would be read cut short.
    if (m_llResultFileSize > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
        LogPrint(kLogDebug, cmdprotocol::SourceFile(), __LINE__,
                 L"%s - File too large to map! size = %lld", L"CreateIPCResultMapFile",
                 static_cast<long long>(m_llResultFileSize));
        return;
    }
    bool mappingFailed = false;
    if (!mapping.Map(&mappingFailed)) {
        const auto error = static_cast<int>(platform::LastError());
        if (mappingFailed) {
            LogPrint(kLogDebug, cmdprotocol::SourceFile(), __LINE__,
                     L"%s - CreateFileMappingW failed! err = %d", L"CreateIPCResultMapFile", error);
        } else {
            LogPrint(kLogDebug, cmdprotocol::SourceFile(), __LINE__,
                     L"%s - MapViewOfFile failed! err = %d", L"CreateIPCResultMapFile", error);
        }
        m_pResultView = nullptr;
        return;
    }
    mapping.Release(&m_hResultFile, &m_hResultMapping, &m_pResultView, &m_llResultFileSize);
}

// A result file that could not be used keeps no view and no handle open; it
// stays on disk, as it was never taken over.
void CMsgSerializer::DropUnusableResultFile() {
    if (DataIsView()) ForgetView();
    cmdprotocol::ResultFileMapping unused(m_hResultFile, m_hResultMapping, m_pResultView,
                                          m_llResultFileSize);
    m_hResultFile = platform::kNoHandle;
    m_hResultMapping = platform::kNoHandle;
    m_pResultView = nullptr;
    m_llResultFileSize = 0;
}
