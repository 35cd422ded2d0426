#include "libUtilSerialization/util_acc_buffer.h"

#include <algorithm>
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

void CAccBuffer::TakenStorage::Release() {
    if (m_owned && m_data != nullptr) ReleaseStorage(m_data);
    m_data = nullptr;
    m_size = 0;
}

CAccBuffer::TakenStorage& CAccBuffer::TakenStorage::operator=(TakenStorage&& other) noexcept {
    if (this != &other) {
        Release();
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
        m_owned = other.m_owned;
    }
    return *this;
}

CAccBuffer::~CAccBuffer() {
    DropStorage();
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
    AppendToMemory(bytes, count);
}

void CAccBuffer::AppendLasting(const void* bytes, std::uint32_t count) {
    if (m_dwBufSize >= kFileModeThreshold || m_pFileStream || m_held != nullptr ||
        m_dwBufSize - m_dwBytesUsed >= count) {
        Append(bytes, count);
        return;
    }
    const std::uint32_t capacity = GrownCapacity(count);
    if (capacity < kFileModeThreshold) {
        Grow(bytes, count, capacity);
        return;
    }
    // This append makes the next one start file mode: the element goes to the
    // file from where it is, so only room is made for it here. Untouched room
    // costs address space, not memory.
    Grow(nullptr, 0, capacity);
    m_held = static_cast<const unsigned char*>(bytes);
    m_heldAt = m_dwBytesUsed;
    m_heldCount = count;
    m_dwBytesUsed += count;
}

unsigned char* CAccBuffer::AppendRoom(std::uint32_t count) {
    if (m_dwBufSize >= kFileModeThreshold || m_pFileStream) return nullptr;
    Materialize();
    if (m_dwBufSize - m_dwBytesUsed < count) Grow(nullptr, 0, GrownCapacity(count));
    unsigned char* room = m_pData + m_dwBytesUsed;
    m_dwBytesUsed += count;
    return room;
}

void CAccBuffer::AppendToMemory(const void* bytes, std::uint32_t count) {
    Materialize();
    if (m_dwBufSize - m_dwBytesUsed >= count) {
        if (count != 0) std::memcpy(m_pData + m_dwBytesUsed, bytes, count);
        m_dwBytesUsed += count;
        return;
    }
    Grow(bytes, count, GrownCapacity(count));
}

// Computed from the old capacity, not from the bytes used.
std::uint32_t CAccBuffer::GrownCapacity(std::uint32_t count) const {
    const std::uint64_t block = m_dwBlockSize != 0 ? m_dwBlockSize : kDefaultBlockSize;
    const std::uint64_t wanted = std::uint64_t{m_dwBufSize} + count;
    const std::uint64_t capacity = wanted + block - wanted % block;
    if (capacity > std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
    return static_cast<std::uint32_t>(capacity);
}

// realloc keeps the capacity of the rule but grows in place where the
// allocator can, so many small appends do not copy the whole buffer.
void CAccBuffer::Grow(const void* bytes, std::uint32_t count, std::uint32_t capacity) {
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
    if (count != 0) std::memcpy(storage + m_dwBytesUsed, bytes, count);
    if (!inPlace && FreesStorage()) ReleaseStorage(m_pData);
    m_pData = storage;
    m_dwBufSize = capacity;
    m_dwBytesUsed += count;
    m_bOwnData = true;
    m_borrowedStorage = false;
}

void CAccBuffer::CopyHeldIn() const {
    std::memcpy(m_pData + m_heldAt, m_held, m_heldCount);
    m_held = nullptr;
}

const unsigned char* CAccBuffer::Data() const {
    Materialize();
    return m_pData;
}

bool CAccBuffer::StorageOverlaps(const void* bytes, std::uint32_t length) const {
    if (bytes == nullptr || m_pData == nullptr || length == 0 || m_dwBufSize == 0) return false;
    const auto begin = reinterpret_cast<std::uintptr_t>(bytes);
    const auto storage = reinterpret_cast<std::uintptr_t>(m_pData);
    const bool overlaps = begin < storage + m_dwBufSize && storage < begin + length;
    // Bytes about to be copied out of the storage must be there.
    if (overlaps) Materialize();
    return overlaps;
}

bool CAccBuffer::OverwriteHeld(std::uint32_t offset, const void* bytes, std::uint32_t count) {
    Materialize();
    if (m_pData == nullptr || std::uint64_t{offset} + count > m_dwBytesUsed) return false;
    if (count != 0) std::memcpy(m_pData + offset, bytes, count);
    return true;
}

void CAccBuffer::WriteToFile(const void* bytes, std::uint32_t count) {
    if (count != 0) {
        m_pFileStream->write(static_cast<const char*>(bytes), static_cast<std::streamsize>(count));
    }
    // A lost write leaves a truncated body: the message must not go out.
    if (!*m_pFileStream) m_fileError = true;
}

// The bytes in memory, a held element straight from where it is.
void CAccBuffer::WriteMemoryToFile() {
    if (m_held == nullptr) {
        if (m_dwBytesUsed != 0) WriteToFile(m_pData, m_dwBytesUsed);
        return;
    }
    const std::uint32_t after = m_heldAt + m_heldCount;
    WriteToFile(m_pData, m_heldAt);
    WriteToFile(m_held, m_heldCount);
    WriteToFile(m_pData + after, m_dwBytesUsed - after);
}

void CAccBuffer::DropStorage() {
    if (FreesStorage() && m_pData != nullptr) ReleaseStorage(m_pData);
    ForgetStorage();
}

void CAccBuffer::ForgetStorage() {
    m_held = nullptr;
    m_borrowedStorage = false;
    m_pData = nullptr;
    m_dwBufSize = 0;
    m_dwBytesUsed = 0;
}

void CAccBuffer::AdoptStorage(unsigned char* block, std::uint32_t size) {
    if (block != nullptr && block == m_pData) {
        ForgetStorage();
    } else {
        DropStorage();
    }
    m_pData = block;
    m_dwBufSize = block != nullptr ? size : 0;
    m_dwBytesUsed = m_dwBufSize;
    m_bOwnData = true;
}

void CAccBuffer::BorrowStorage(unsigned char* view, std::uint32_t size) {
    AdoptStorage(view, size);
    m_borrowedStorage = view != nullptr;
}

void CAccBuffer::WipeStorage() {
    m_held = nullptr;
    m_dwBytesUsed = 0;
    if (m_pData != nullptr) std::memset(m_pData, 0, m_dwBufSize);
}

void CAccBuffer::RenewStorage(std::uint32_t capacity) {
    DropStorage();
    m_pData = AllocateZeroedStorage(capacity);
    if (m_pData == nullptr) throw std::bad_alloc();
    m_dwBufSize = capacity;
    m_bOwnData = true;
}

CAccBuffer::TakenStorage CAccBuffer::TakeStorage() {
    Materialize();
    TakenStorage taken(m_pData, m_dwBytesUsed, FreesStorage());
    ForgetStorage();
    return taken;
}

void CAccBuffer::SetBlockSize(std::uint32_t size) {
    m_dwBlockSize = size != 0 ? size : kDefaultBlockSize;
}

void CAccBuffer::AttachFileStream(std::unique_ptr<std::fstream> stream) {
    m_pFileStream = std::move(stream);
}

bool CAccBuffer::NameFile(const wchar_t* path) {
    const std::size_t length = path != nullptr ? std::wcslen(path) : 0;
    if (length > kLastChar) {
        m_szFileName[0] = L'\0';
        return false;
    }
    if (length != 0) std::wmemcpy(m_szFileName, path, length);
    m_szFileName[length] = L'\0';
    return true;
}

void CAccBuffer::ForgetFile() {
    m_szFileName[0] = L'\0';
    m_bDeleteFile = false;
}

CAccBuffer::ReloadResult CAccBuffer::ReloadFromFile(std::uint32_t from, std::uint32_t n) {
    Materialize();
    const std::uint32_t remaining = from < m_dwBytesUsed ? m_dwBytesUsed - from : 0;
    std::uint32_t fill = 0;
    if (n <= m_dwBytesUsed && m_pData != nullptr && !m_borrowedStorage) {
        // The request fits the span already held: slide the unread bytes down,
        // never inside borrowed storage: a mapped view is another file's bytes.
        if (remaining != 0) std::memmove(m_pData, m_pData + from, remaining);
        fill = m_dwBytesUsed;
    } else {
        const std::uint64_t size = std::uint64_t{from} + n;
        if (size > std::numeric_limits<std::uint32_t>::max()) return ReloadResult::kTooLarge;
        fill = static_cast<std::uint32_t>(size);
        unsigned char* storage = AllocateZeroedStorage(fill);
        if (storage == nullptr) {
            DropStorage();
            return ReloadResult::kNoMemory;
        }
        if (remaining != 0) std::memcpy(storage, m_pData + from, remaining);
        DropStorage();
        m_pData = storage;
        m_dwBufSize = fill;
        m_bOwnData = true;
    }
    m_pFileStream->read(reinterpret_cast<char*>(m_pData + remaining),
                        static_cast<std::streamsize>(fill - remaining));
    m_dwBytesUsed = remaining + static_cast<std::uint32_t>(m_pFileStream->gcount());
    return ReloadResult::kReloaded;
}

void CAccBuffer::Clear() {
    DropStorage();
    if (!m_pFileStream) return;
    m_pFileStream.reset();
    if (m_bDeleteFile) platform::DeleteFileAt(m_szFileName);
    ForgetFile();
    m_fileError = false;
}

void CAccBuffer::CloseFileStream() {
    if (!m_pFileStream) return;
    if (m_pFileStream->is_open()) {
        // Only the close itself is judged here: earlier write failures are
        // already remembered, and a reading stream may stand at its end.
        m_pFileStream->clear();
        m_pFileStream->close();
        if (m_pFileStream->fail()) m_fileError = true;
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

    m_fileError = false;
    // A spill file is left for the receiver: a mark that outlived an earlier
    // file (assignment keeps it) must not make this one go at destruction.
    m_bDeleteFile = false;
    // The unique file was made empty a moment ago, so it is opened as it is
    // rather than truncated: the bytes are the same, and a file system that
    // flushes a truncated file when it is closed (ext4) would otherwise start
    // writing the whole body back at the close before the send.
    m_pFileStream = platform::Env::Current().OpenFileStream(
        m_szFileName, std::ios::in | std::ios::out | std::ios::binary);
    // Stay in file mode even when the open failed, so that the later appends
    // do not make one empty file each; the error keeps the message from going out.
    if (!m_pFileStream) m_pFileStream = std::make_unique<std::fstream>();
    if (!m_pFileStream->is_open()) m_fileError = true;
    WriteMemoryToFile();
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
        m_fileError = false;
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
            used = std::min(other.m_dwBytesUsed, other.m_dwBufSize);
            std::memcpy(storage, other.Data(), used);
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
    return platform::ApplySpillFileAccess(path) ? 0 : platform::LastError();
}
