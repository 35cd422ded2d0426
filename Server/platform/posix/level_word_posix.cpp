// The level word in POSIX shared memory "/log_level_map_file".
#include <atomic>
#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/level_word.h"
#include "platform/process.h"

namespace platform {
namespace {

// The object behind shm_open("/log_level_map_file"), opened by its path so
// that the open can refuse links and never wait (a FIFO put at the name).
constexpr const char* kSectionPath = "/dev/shm/log_level_map_file";
constexpr std::size_t kWordSize = sizeof(std::uint32_t);
constexpr mode_t kSectionMode = 0644;
constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// A creator makes the object with size 0 and only then extends it; a view
// mapped past the object's end faults on first read. Wait a little for the
// creator to finish, then give up.
constexpr int kSizeRetries = 50;
constexpr std::uint32_t kSizePauseMs = 2;

// Only an object that no one but root or this process's user can change is
// trusted: anyone else could truncate it under the mapping or set the word.
bool TrustedObject(const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return false;
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Checks the opened descriptor: a trusted regular object holding a whole word.
// errno EACCES for an object that is not trusted, EAGAIN for one too short.
bool UsableSection(int fd) {
    for (int attempt = 0;; ++attempt) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return false;
        if (!TrustedObject(st)) {
            errno = EACCES;
            return false;
        }
        if (st.st_size >= static_cast<off_t>(kWordSize)) return true;
        if (attempt == kSizeRetries) {
            errno = EAGAIN;
            return false;
        }
        SleepMs(kSizePauseMs);
    }
}

// Creates the object zero-filled, 4 bytes, mode 0644 whatever the umask.
// Returns -1 with errno EEXIST when something already has the name.
int CreateSection() {
    const int fd = ::open(kSectionPath, O_RDWR | O_CREAT | O_EXCL | kOpenFlags, kSectionMode);
    if (fd < 0) return -1;
    if (::fchmod(fd, kSectionMode) != 0 || ::ftruncate(fd, kWordSize) != 0) {
        // Leave no empty object behind for others to wait on.
        const int saved = errno;
        ::unlink(kSectionPath);
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// fd when it passes UsableSection; otherwise closes it and returns -1, with
// errno telling why (-1 in is passed through).
int KeepIfUsable(int fd) {
    if (fd < 0 || UsableSection(fd)) return fd;
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
}

// Opens with the given access, creating the object when it is missing. The
// descriptor is returned only when the object passes UsableSection.
int OpenOrCreate(int access) {
    constexpr int kAttempts = 3;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        int fd = ::open(kSectionPath, access | kOpenFlags);
        if (fd < 0 && errno == ENOENT) {
            fd = CreateSection();
            // Lost the race to another creator: open what it made.
            if (fd < 0 && errno == EEXIST) continue;
        }
        return KeepIfUsable(fd);
    }
    return -1;
}

// Opens an existing object for reading; -1 when there is none usable.
int OpenExisting() {
    return KeepIfUsable(::open(kSectionPath, O_RDONLY | kOpenFlags));
}

// Releases a mapping and a descriptor on every path.
class WordMapping {
  public:
    WordMapping(int fd, int prot) {
        void* p = ::mmap(nullptr, kWordSize, prot, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED) m_word = static_cast<std::uint32_t*>(p);
    }
    ~WordMapping() {
        if (m_word != nullptr) ::munmap(m_word, kWordSize);
    }
    WordMapping(const WordMapping&) = delete;
    WordMapping& operator=(const WordMapping&) = delete;
    std::uint32_t* Get() const { return m_word; }

  private:
    std::uint32_t* m_word = nullptr;
};

}  // namespace

Handle OpenOrCreateLevelSection() {
    const int fd = OpenOrCreate(O_RDONLY);
    return fd >= 0 ? static_cast<Handle>(fd) : kNoHandle;
}

const std::uint32_t* MapLevelWordView(Handle section) {
    if (section == kNoHandle) return nullptr;
    const int fd = static_cast<int>(section);
    if (!UsableSection(fd)) return nullptr;
    void* p = ::mmap(nullptr, kWordSize, PROT_READ, MAP_SHARED, fd, 0);
    return p != MAP_FAILED ? static_cast<const std::uint32_t*>(p) : nullptr;
}

void UnmapLevelWordView(const std::uint32_t* view) {
    if (view == nullptr) return;
    ::munmap(const_cast<std::uint32_t*>(view), kWordSize);
}

bool WriteLevelWord(std::uint32_t word) {
    UniqueHandle fd(OpenOrCreate(O_RDWR));
    if (!fd.Valid()) return false;
    WordMapping mapping(static_cast<int>(fd.Get()), PROT_READ | PROT_WRITE);
    if (mapping.Get() == nullptr) return false;
    std::atomic_ref<std::uint32_t>(*mapping.Get()).store(word, std::memory_order_release);
    return true;
}

bool ReadLevelWord(std::uint32_t* word) {
    UniqueHandle fd(OpenExisting());
    if (!fd.Valid()) return false;
    WordMapping mapping(static_cast<int>(fd.Get()), PROT_READ);
    if (mapping.Get() == nullptr) return false;
    *word = std::atomic_ref<std::uint32_t>(*mapping.Get()).load(std::memory_order_acquire);
    return true;
}

}  // namespace platform
