// Result files and body files on POSIX: a file descriptor stands for both the
// file and its "mapping" (a duplicate of the descriptor), and the view is a
// shared read-write mmap of the whole file.
#include <cerrno>
#include <cstdint>
#include <cwchar>
#include <limits>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_mapping.h"
#include "platform/utf16.h"

namespace platform {
namespace {

std::string NarrowPath(const wchar_t* path) {
    return ToUtf8(path, std::wcslen(path));
}

bool StartsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

bool EndsWith(const std::string& text, const char* suffix) {
    const std::size_t n = std::char_traits<char>::length(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// The name part of a spill file that mkstemps made: "mst" ... ".tmp".
bool HasSpillName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return StartsWith(name, "mst") && EndsWith(name, ".tmp");
}

}  // namespace

Handle OpenExistingFile(const wchar_t* path, bool readWrite) {
    if (path == nullptr) {
        errno = EINVAL;
        return kNoHandle;
    }
    const std::string name = NarrowPath(path);
    const int flags = (readWrite ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC;
    int fd = -1;
    do {
        fd = ::open(name.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    return fd < 0 ? kNoHandle : static_cast<Handle>(fd);
}

bool FileSize(Handle file, std::int64_t* size) {
    struct stat st {};
    if (file == kNoHandle || size == nullptr) {
        errno = EBADF;
        return false;
    }
    if (::fstat(static_cast<int>(file), &st) != 0) return false;
    *size = static_cast<std::int64_t>(st.st_size);
    return true;
}

Handle CreateFileMappingReadWrite(Handle file, std::int64_t maxSize) {
    if (file == kNoHandle) {
        errno = EBADF;
        return kNoHandle;
    }
    // mmap refuses a length of 0, as CreateFileMappingW refuses an empty file.
    if (maxSize <= 0) {
        errno = EINVAL;
        return kNoHandle;
    }
    const int fd = ::fcntl(static_cast<int>(file), F_DUPFD_CLOEXEC, 0);
    return fd < 0 ? kNoHandle : static_cast<Handle>(fd);
}

void* MapWholeView(Handle mapping, std::int64_t size) {
    if (mapping == kNoHandle) {
        errno = EBADF;
        return nullptr;
    }
    if (size <= 0 || static_cast<std::uint64_t>(size) > std::numeric_limits<std::size_t>::max()) {
        errno = EINVAL;
        return nullptr;
    }
    void* view = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED,
                        static_cast<int>(mapping), 0);
    return view == MAP_FAILED ? nullptr : view;
}

void UnmapWholeView(void* view, std::int64_t size) {
    if (view == nullptr || size <= 0) return;
    const int saved = errno;
    ::munmap(view, static_cast<std::size_t>(size));
    errno = saved;
}

int StatFile(const wchar_t* path) {
    if (path == nullptr) return EINVAL;
    struct stat st {};
    return ::stat(NarrowPath(path).c_str(), &st) == 0 ? 0 : errno;
}

bool IsSpillFormFile(const wchar_t* path) {
    if (path == nullptr || *path == L'\0') return false;
    const std::string name = NarrowPath(path);
    if (!HasSpillName(name)) return false;
    // lstat: a symbolic link is not a regular file, whatever it points to.
    struct stat st {};
    return ::lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string NarrowFileName(const wchar_t* path) {
    return path != nullptr ? NarrowPath(path) : std::string();
}

}  // namespace platform
