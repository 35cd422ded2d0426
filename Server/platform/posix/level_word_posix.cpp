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

constexpr const char* kSectionName = "/log_level_map_file";
constexpr std::size_t kWordSize = sizeof(std::uint32_t);
constexpr mode_t kSectionMode = 0644;

// A creator makes the object with size 0 and only then extends it; a view
// mapped past the object's end faults on first read. Wait a little for the
// creator to finish, then give up.
constexpr int kSizeRetries = 50;
constexpr std::uint32_t kSizePauseMs = 2;

bool HasWholeWord(int fd) {
    for (int attempt = 0;; ++attempt) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return false;
        if (st.st_size >= static_cast<off_t>(kWordSize)) return true;
        if (attempt == kSizeRetries) {
            errno = EAGAIN;
            return false;
        }
        SleepMs(kSizePauseMs);
    }
}

// Creates the object zero-filled, 4 bytes, mode 0644 whatever the umask.
// Returns -1 with errno EEXIST when another process created it first.
int CreateSection() {
    const int fd = ::shm_open(kSectionName, O_RDWR | O_CREAT | O_EXCL, kSectionMode);
    if (fd < 0) return -1;
    if (::fchmod(fd, kSectionMode) != 0 || ::ftruncate(fd, kWordSize) != 0) {
        // Leave no empty object behind for others to wait on.
        const int saved = errno;
        ::shm_unlink(kSectionName);
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// Opens with the given access, creating the object when it is missing.
int OpenOrCreate(int access) {
    constexpr int kAttempts = 3;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const int fd = ::shm_open(kSectionName, access, 0);
        if (fd >= 0 || errno != ENOENT) return fd;
        const int created = CreateSection();
        if (created >= 0 || errno != EEXIST) return created;
        // Lost the race to another creator: open what it made.
    }
    return -1;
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
    if (!HasWholeWord(fd)) return nullptr;
    void* p = ::mmap(nullptr, kWordSize, PROT_READ, MAP_SHARED, fd, 0);
    return p != MAP_FAILED ? static_cast<const std::uint32_t*>(p) : nullptr;
}

void UnmapLevelWordView(const std::uint32_t* view) {
    if (view == nullptr) return;
    ::munmap(const_cast<std::uint32_t*>(view), kWordSize);
}

bool WriteLevelWord(std::uint32_t word) {
    UniqueHandle fd(OpenOrCreate(O_RDWR));
    if (!fd.Valid() || !HasWholeWord(static_cast<int>(fd.Get()))) return false;
    WordMapping mapping(static_cast<int>(fd.Get()), PROT_READ | PROT_WRITE);
    if (mapping.Get() == nullptr) return false;
    std::atomic_ref<std::uint32_t>(*mapping.Get()).store(word, std::memory_order_release);
    return true;
}

bool ReadLevelWord(std::uint32_t* word) {
    UniqueHandle fd(::shm_open(kSectionName, O_RDONLY, 0));
    if (!fd.Valid() || !HasWholeWord(static_cast<int>(fd.Get()))) return false;
    WordMapping mapping(static_cast<int>(fd.Get()), PROT_READ);
    if (mapping.Get() == nullptr) return false;
    *word = std::atomic_ref<std::uint32_t>(*mapping.Get()).load(std::memory_order_acquire);
    return true;
}

}  // namespace platform
