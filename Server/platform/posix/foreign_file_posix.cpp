// Body files named by another process, on POSIX: one descriptor, opened
// without following a link or blocking, checked with fstat and claimed with
// flock, serves every later step.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/foreign_file.h"
#include "platform/utf16.h"

namespace platform {
namespace {

std::string NarrowPath(const wchar_t* path) {
    return ToUtf8(path, std::wcslen(path));
}

// The user id a token holds; false for anything but plain decimal digits.
bool ParseUserId(const std::string& token, uid_t* uid) {
    if (token.empty() || token.size() > 10) return false;
    unsigned long long value = 0;
    for (const char c : token) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > static_cast<uid_t>(-1)) return false;
    *uid = static_cast<uid_t>(value);
    return true;
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Fails with code after closing fd.
Handle Refuse(int fd, int code) {
    ::close(fd);
    errno = code;
    return kNoHandle;
}

}  // namespace

SenderIdentity CurrentUserIdentity() {
    return SenderIdentity(std::to_string(::geteuid()));
}

std::string UserText(const SenderIdentity& identity) {
    return identity.Token();
}

Handle OpenForeignFile(const wchar_t* path, const SenderIdentity& owner, bool readWrite) {
    uid_t ownerId = 0;
    if (path == nullptr || !ParseUserId(owner.Token(), &ownerId)) {
        errno = EINVAL;
        return kNoHandle;
    }
    const std::string name = NarrowPath(path);
    const int flags =
        (readWrite ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = -1;
    do {
        fd = ::open(name.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return kNoHandle;

    struct stat opened {};
    if (::fstat(fd, &opened) != 0) return Refuse(fd, errno);
    if (!S_ISREG(opened.st_mode)) return Refuse(fd, EINVAL);
    if (opened.st_uid != ownerId) return Refuse(fd, EPERM);
    int rc = 0;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return Refuse(fd, EWOULDBLOCK);
    // Another reader may have used the file up (and deleted it) between our
    // open and our lock: only a file that still has this name is ours.
    struct stat named {};
    struct stat locked {};
    if (::lstat(name.c_str(), &named) != 0 || ::fstat(fd, &locked) != 0 ||
        !SameFile(named, locked) || locked.st_nlink == 0) {
        return Refuse(fd, ENOENT);
    }
    return static_cast<Handle>(fd);
}

bool ReadFromFile(Handle file, void* buffer, std::uint32_t size, std::uint32_t* got) {
    if (file == kNoHandle || got == nullptr) {
        errno = EBADF;
        return false;
    }
    ssize_t n = 0;
    do {
        n = ::read(static_cast<int>(file), buffer, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return false;
    *got = static_cast<std::uint32_t>(n);
    return true;
}

bool ReadFromFileAt(Handle file, std::int64_t offset, void* buffer, std::uint32_t size,
                    std::uint32_t* got) {
    if (file == kNoHandle || got == nullptr || offset < 0) {
        errno = file == kNoHandle ? EBADF : EINVAL;
        return false;
    }
    ssize_t n = 0;
    do {
        n = ::pread(static_cast<int>(file), buffer, size, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return false;
    *got = static_cast<std::uint32_t>(n);
    return true;
}

bool DeleteOpenFile(Handle file, const wchar_t* path) {
    if (file == kNoHandle || path == nullptr) {
        errno = EBADF;
        return false;
    }
    const std::string name = NarrowPath(path);
    struct stat held {};
    struct stat named {};
    if (::fstat(static_cast<int>(file), &held) != 0) return false;
    // The name may have been given to another object since: leave that alone.
    if (::lstat(name.c_str(), &named) == 0 && SameFile(held, named)) ::unlink(name.c_str());
    return true;
}

}  // namespace platform
