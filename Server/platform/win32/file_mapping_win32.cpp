// Result files and body files on Windows: CreateFileW, GetFileSizeEx,
// CreateFileMappingW and MapViewOfFile, and the C runtime's stat.
#include <windows.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <cwchar>
#include <string>

#include "platform/file_mapping.h"
#include "platform/spill_folder.h"

namespace platform {
namespace {

HANDLE AsHandle(Handle h) {
    return reinterpret_cast<HANDLE>(h);
}
Handle FromHandle(HANDLE h) {
    return reinterpret_cast<Handle>(h);
}

}  // namespace

Handle OpenExistingFile(const wchar_t* path, bool readWrite) {
    if (path == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return kNoHandle;
    }
    const DWORD access = readWrite ? (GENERIC_READ | GENERIC_WRITE) : GENERIC_READ;
    HANDLE file = ::CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    return file == INVALID_HANDLE_VALUE ? kNoHandle : FromHandle(file);
}

bool FileSize(Handle file, std::int64_t* size) {
    if (file == kNoHandle || size == nullptr) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    LARGE_INTEGER value{};
    if (!::GetFileSizeEx(AsHandle(file), &value)) return false;
    *size = value.QuadPart;
    return true;
}

Handle CreateFileMappingReadWrite(Handle file, std::int64_t maxSize) {
    // INVALID_HANDLE_VALUE would ask for a section of the paging file instead.
    if (file == kNoHandle) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return kNoHandle;
    }
    if (maxSize < 0) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return kNoHandle;
    }
    const auto size = static_cast<std::uint64_t>(maxSize);
    HANDLE mapping = ::CreateFileMappingW(AsHandle(file), nullptr, PAGE_READWRITE,
                                          static_cast<DWORD>(size >> 32),
                                          static_cast<DWORD>(size & 0xFFFFFFFFu), nullptr);
    return mapping == nullptr ? kNoHandle : FromHandle(mapping);
}

void* MapWholeView(Handle mapping, std::int64_t /*size*/) {
    if (mapping == kNoHandle) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return ::MapViewOfFile(AsHandle(mapping), FILE_MAP_ALL_ACCESS, 0, 0, 0);
}

// The system refuses to truncate a mapped file: a view stays whole.
bool ViewIntact(const void* /*view*/) {
    return true;
}

void ReleaseViewPages(const void* start, std::size_t size) {
    if (start == nullptr || size == 0) return;
    const DWORD saved = ::GetLastError();
    // Fails with ERROR_NOT_LOCKED for pages never locked, having taken them
    // out of the working set all the same.
    ::VirtualUnlock(const_cast<void*>(start), size);
    ::SetLastError(saved);
}

void UnmapWholeView(void* view, std::int64_t /*size*/) {
    if (view == nullptr) return;
    const DWORD saved = ::GetLastError();
    ::UnmapViewOfFile(view);
    ::SetLastError(saved);
}

// The 64-bit form, so that a result file of 2 GiB or more still "exists".
bool StatFile(const wchar_t* path) {
    if (path == nullptr) {
        ::SetLastError(EINVAL);
        return false;
    }
    struct _stat64 st {};
    if (::_wstat64(path, &st) == 0) return true;
    ::SetLastError(static_cast<DWORD>(errno));
    return false;
}

bool IsSpillFormFile(const wchar_t* path) {
    if (!IsFollowableSpillPath(path)) return false;
    const DWORD attributes = ::GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    constexpr DWORD kNotARegularFile =
        FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
    return (attributes & kNotARegularFile) == 0;
}

std::string NarrowFileName(const wchar_t* path) {
    if (path == nullptr || *path == L'\0') return std::string();
    const int bytes = ::WideCharToMultiByte(CP_ACP, 0, path, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 1) return std::string();
    std::string narrow(static_cast<std::size_t>(bytes), '\0');
    ::WideCharToMultiByte(CP_ACP, 0, path, -1, narrow.data(), bytes, nullptr, nullptr);
    narrow.resize(static_cast<std::size_t>(bytes - 1));
    return narrow;
}

}  // namespace platform
