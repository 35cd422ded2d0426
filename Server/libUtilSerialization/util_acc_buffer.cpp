#include "libUtilSerialization/util_acc_buffer.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <limits>
#include <new>

#include "liblogclient/logcl_LogPrint.h"
#include "platform/env.h"
#include "platform/file_access.h"
#include "platform/handle.h"

namespace {

constexpr std::uint32_t kDefaultBlockSize = 1024;
constexpr std::size_t kLastChar = platform::kSpillPathChars - 1;

std::atomic<CAccBuffer::StorageReallocFn> g_storageRealloc{nullptr};

void* Reallocate(void* block, std::size_t size) {
    const CAccBuffer::StorageReallocFn fn = g_storageRealloc.load(std::memory_order_relaxed);
    return fn != nullptr ? fn(block, size) : std::realloc(block, size);
}

// Appends text to path, cut to the path array.
void AppendCut(wchar_t* path, const wchar_t* text) {
    const std::size_t used = std::wcslen(path);
    if (used >= kLastChar) return;
    std::wcsncat(path, text, kLastChar - used);
}

}  // namespace

unsigned char* CAccBuffer::AllocateStorage(std::uint32_t size) {
    // Never ask for 0 bytes: a null result must mean exhaustion.
    return static_cast<unsigned char*>(Reallocate(nullptr, size != 0 ? size : 1));
}

unsigned char* CAccBuffer::AllocateZeroedStorage(std::uint32_t size) {
    const std::size_t n = size != 0 ? size : 1;
    if (g_storageRealloc.load(std::memory_order_relaxed) == nullptr) {
        // calloc leaves large blocks to fresh zero pages instead of writing them.
        return static_cast<unsigned char*>(std::calloc(1, n));
    }
    auto* storage = static_cast<unsigned char*>(Reallocate(nullptr, n));
    if (storage != nullptr) std::memset(storage, 0, n);
    return storage;
}

void CAccBuffer::ReleaseStorage(unsigned char* data) {
    std::free(data);
}

void CAccBuffer::SetStorageReallocForTesting(StorageReallocFn fn) {
    g_storageRealloc.store(fn, std::memory_order_relaxed);
}

CAccBuffer::~CAccBuffer() {
    if (FreesStorage() && m_pData != nullptr) ReleaseStorage(m_pData);
    LetGoOfFile();
}

void CAccBuffer::Append(const void* bytes, std::uint32_t count) {
    // The test comes before the write, so the append that reaches the
    // threshold still lands in memory and the next one starts file mode.
    // A failure is retried by the next append.
    if (m_dwBufSize >= kFileModeThreshold && !m_pFileStream) CreateFileModeFile();
    if (m_pFileStream) {
        WriteToFile(bytes, count);
        return;
    }
    if (m_dwBufSize - m_dwBytesUsed >= count) {
        if (count != 0) std::memcpy(m_pData + m_dwBytesUsed, bytes, count);
        m_dwBytesUsed += count;
        return;
    }
    Grow(bytes, count);
}

// The new capacity is the smallest multiple of the block size strictly above
// old capacity + count. realloc keeps that capacity but grows in place where
// the allocator can, so many small appends do not copy the whole buffer.
void CAccBuffer::Grow(const void* bytes, std::uint32_t count) {
    const std::uint64_t block = m_dwBlockSize != 0 ? m_dwBlockSize : kDefaultBlockSize;
    const std::uint64_t wanted = std::uint64_t{m_dwBufSize} + count;
    const std::uint64_t capacity = wanted + block - wanted % block;
    if (capacity > std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();

    // Memory that is not ours to free is neither reallocated nor freed, and
    // bytes taken from the storage itself must be copied before it goes.
    const bool fromStorage = StorageOverlaps(bytes, count);
    const bool inPlace = FreesStorage() && !fromStorage;
    unsigned char* storage = nullptr;
    if (inPlace) {
        storage = static_cast<unsigned char*>(Reallocate(m_pData, capacity));
        if (storage == nullptr) throw std::bad_alloc();
    } else {
        storage = static_cast<unsigned char*>(Reallocate(nullptr, capacity));
        if (storage == nullptr) throw std::bad_alloc();
        if (m_dwBytesUsed != 0) std::memcpy(storage, m_pData, m_dwBytesUsed);
    }
    std::memcpy(storage + m_dwBytesUsed, bytes, count);
    if (!inPlace && FreesStorage()) ReleaseStorage(m_pData);
    m_pData = storage;
    m_dwBufSize = static_cast<std::uint32_t>(capacity);
    m_dwBytesUsed += count;
    m_bOwnData = true;
    m_bBorrowedStorage = false;
}

bool CAccBuffer::StorageOverlaps(const void* bytes, std::uint32_t length) const {
    if (bytes == nullptr || m_pData == nullptr || length == 0 || m_dwBufSize == 0) return false;
    const auto begin = reinterpret_cast<std::uintptr_t>(bytes);
    const auto storage = reinterpret_cast<std::uintptr_t>(m_pData);
    return begin < storage + m_dwBufSize && storage < begin + length;
}

void CAccBuffer::WriteToFile(const void* bytes, std::uint32_t count) {
    if (count != 0) {
        m_pFileStream->write(static_cast<const char*>(bytes), static_cast<std::streamsize>(count));
    }
    // A lost write leaves a truncated body: the message must not go out.
    if (!*m_pFileStream) m_bFileError = true;
}

void CAccBuffer::DropStorage() {
    if (FreesStorage() && m_pData != nullptr) ReleaseStorage(m_pData);
    m_bBorrowedStorage = false;
    m_pData = nullptr;
    m_dwBufSize = 0;
    m_dwBytesUsed = 0;
}

void CAccBuffer::Clear() {
    DropStorage();
    if (!m_pFileStream) return;
    m_pFileStream.reset();
    if (m_bDeleteFile) platform::DeleteFileAt(m_szFileName);
    m_szFileName[0] = L'\0';
    m_bDeleteFile = false;
    m_bFileError = false;
}

void CAccBuffer::CloseFileStream() {
    if (!m_pFileStream) return;
    if (m_pFileStream->is_open()) {
        // Only the close itself is judged here: earlier write failures are
        // already remembered, and a reading stream may stand at its end.
        m_pFileStream->clear();
        m_pFileStream->close();
        if (m_pFileStream->fail()) m_bFileError = true;
    }
    m_pFileStream.reset();
}

void CAccBuffer::LetGoOfFile() {
    const bool hadStream = m_pFileStream != nullptr;
    CloseFileStream();
    // A marked file goes before it gets the list: a file that is deleted
    // needs none, and the list may lock out the account that deletes it.
    if (m_szFileName[0] != L'\0' && m_bDeleteFile && platform::DeleteFileAt(m_szFileName)) return;
    if (hadStream) GrantFileAccess(m_szFileName);
}

bool CAccBuffer::ChooseSpillFolder(wchar_t* folder) {
    if (platform::ReadLocalPathSetting(folder)) {
        folder[kLastChar] = L'\0';
        platform::AddTrailingSeparator(folder);
        AppendCut(folder, L"temp");
    }
    // A configured folder is used as it is: when its "temp" subfolder is
    // missing, file mode fails rather than spilling elsewhere.
    if (folder[0] != L'\0') return true;
    return platform::InternetCacheFolder(folder) || platform::TempFolder(folder);
}

bool CAccBuffer::CreateFileModeFile() {
    if (m_pFileStream) return false;
    wchar_t path[platform::kSpillPathChars] = {};
    if (!ChooseSpillFolder(m_szFileName) || !platform::CreateUniqueTempFile(m_szFileName, path)) {
        m_szFileName[0] = L'\0';
        return false;
    }
    std::wmemcpy(m_szFileName, path, platform::kSpillPathChars);
    m_szFileName[kLastChar] = L'\0';
    LogPrint(kLogError, CMPEXA_WFILE, __LINE__, L"%s - [File mode] File = %s",
             L"CAccBuffer::CreateFileModeFile", m_szFileName);

    m_bFileError = false;
    // A spill file is left for the receiver: a mark that outlived an earlier
    // file (assignment keeps it) must not make this one go at destruction.
    m_bDeleteFile = false;
    m_pFileStream = platform::Env::Current().OpenFileStream(
        m_szFileName, std::ios::out | std::ios::binary | std::ios::trunc);
    // Stay in file mode even when the open failed, so that the later appends
    // do not make one empty file each; the error keeps the message from going out.
    if (!m_pFileStream) m_pFileStream = std::make_unique<std::fstream>();
    if (!m_pFileStream->is_open()) m_bFileError = true;
    if (m_dwBytesUsed != 0) WriteToFile(m_pData, m_dwBytesUsed);
    return true;
}

CAccBuffer& CAccBuffer::operator=(const CAccBuffer& other) {
    if (this == &other) return *this;
    try {
        // The target lets go of everything first, so that whatever happens
        // below it never holds freed memory or a stale file.
        DropStorage();
        LetGoOfFile();
        m_szFileName[0] = L'\0';
        m_bFileError = false;
        m_bOwnData = true;
        if (other.m_dwBufSize == 0) return *this;

        unsigned char* storage = AllocateStorage(other.m_dwBufSize);
        if (storage == nullptr) {
            LogPrint(kLogError, CMPEXA_WFILE, __LINE__, L"%s - Failed to allocate memory!",
                     L"CAccBuffer::operator =");
            return *this;
        }
        std::uint32_t used = 0;
        if (other.m_pData != nullptr) {
            used =
                other.m_dwBytesUsed < other.m_dwBufSize ? other.m_dwBytesUsed : other.m_dwBufSize;
            std::memcpy(storage, other.m_pData, used);
        }
        m_pData = storage;
        m_dwBufSize = other.m_dwBufSize;
        m_dwBytesUsed = used;
    } catch (...) {
        const int error = static_cast<int>(platform::LastError());
        LogPrint(kLogError, CMPEXA_WFILE, __LINE__, L"%s - catch exception(%d)",
                 L"CAccBuffer::operator =", error);
    }
    return *this;
}

std::uint32_t GrantFileAccess(const wchar_t* path) {
    return platform::ApplySpillFileAccess(path);
}
