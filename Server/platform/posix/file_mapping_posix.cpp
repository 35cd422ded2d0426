// Result files and body files on POSIX: a file descriptor stands for both the
// file and its "mapping" (a duplicate of the descriptor), and the view is a
// shared read-write mmap of the whole file.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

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

// ---- guarded views -------------------------------------------------------
// A file mapped here belongs to someone else, who may truncate it: a read
// past its new end raises SIGBUS. In the manner of a shared-memory pool
// server, a handler (installed while views are mapped) looks the faulting
// address up among the live views; for one of ours it maps private pages
// over the whole view and lets the read go on; anything else goes to the
// handler that was there before. The handler reads the table with atomic
// loads only; views are added and removed under a mutex.

constexpr std::size_t kMaxGuardedViews = 256;
// The replacement pages come from a small file of 0xFF bytes, mapped
// privately as often as the view needs: no memory is filled in the handler.
constexpr std::size_t kFillBytes = 256 * 1024;

struct GuardedView {
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::size_t> length{0};
    std::atomic<bool> faulted{false};
};

GuardedView g_views[kMaxGuardedViews];
std::mutex g_guardMutex;
std::size_t g_liveViews = 0;  // under g_guardMutex
struct sigaction g_previousAction {};
std::atomic<int> g_fillFd{-1};

std::size_t PageSize() {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

// The fill file, made once per process (under g_guardMutex).
bool MakeFillFile() {
    if (g_fillFd.load(std::memory_order_relaxed) >= 0) return true;
    const int fd = ::memfd_create("cmpexa-view-fill", MFD_CLOEXEC);
    if (fd < 0) return false;
    const std::vector<unsigned char> ones(kFillBytes, 0xFF);
    std::size_t done = 0;
    while (done < ones.size()) {
        const ssize_t n = ::write(fd, ones.data() + done, ones.size() - done);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            ::close(fd);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    g_fillFd.store(fd, std::memory_order_release);
    return true;
}

// Async-signal-safe: mmap calls only.
bool ReplaceWithFill(std::uintptr_t begin, std::size_t length) {
    const int fd = g_fillFd.load(std::memory_order_acquire);
    if (fd < 0) return false;
    const std::size_t page = PageSize();
    const std::size_t total = (length + page - 1) / page * page;
    for (std::size_t done = 0; done < total; done += kFillBytes) {
        const std::size_t piece = total - done < kFillBytes ? total - done : kFillBytes;
        void* at = reinterpret_cast<void*>(begin + done);
        if (::mmap(at, piece, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd, 0) ==
            MAP_FAILED) {
            return false;
        }
    }
    return true;
}

void PassOn(int signal, siginfo_t* info, void* context) {
    const struct sigaction previous = g_previousAction;
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
        previous.sa_sigaction(signal, info, context);
        return;
    }
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN &&
        previous.sa_handler != nullptr) {
        previous.sa_handler(signal);
        return;
    }
    // The default action: the process ends as it would have without us.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

void OnSigbus(int signal, siginfo_t* info, void* context) {
    const auto address =
        reinterpret_cast<std::uintptr_t>(info != nullptr ? info->si_addr : nullptr);
    for (GuardedView& view : g_views) {
        const std::uintptr_t begin = view.begin.load(std::memory_order_acquire);
        const std::size_t length = view.length.load(std::memory_order_acquire);
        if (begin == 0 || address < begin || address - begin >= length) continue;
        if (ReplaceWithFill(begin, length)) {
            view.faulted.store(true, std::memory_order_release);
            return;  // the read starts again and finds the fill
        }
        break;
    }
    PassOn(signal, info, context);
}

bool InstallHandler() {
    struct sigaction action {};
    action.sa_sigaction = OnSigbus;
    action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGBUS, &action, &g_previousAction) == 0;
}

// Gives SIGBUS back to its previous handler, unless someone installed
// another handler after ours (which may pass on to ours): then ours stays.
void RemoveHandler() {
    struct sigaction current {};
    if (::sigaction(SIGBUS, nullptr, &current) != 0) return;
    if ((current.sa_flags & SA_SIGINFO) == 0 || current.sa_sigaction != OnSigbus) return;
    ::sigaction(SIGBUS, &g_previousAction, nullptr);
}

bool AddGuardedView(void* view, std::size_t length) {
    std::lock_guard<std::mutex> lock(g_guardMutex);
    GuardedView* free = nullptr;
    for (GuardedView& slot : g_views) {
        if (slot.begin.load(std::memory_order_relaxed) == 0) {
            free = &slot;
            break;
        }
    }
    if (free == nullptr || !MakeFillFile()) return false;
    if (g_liveViews == 0 && !InstallHandler()) return false;
    ++g_liveViews;
    free->faulted.store(false, std::memory_order_relaxed);
    free->length.store(length, std::memory_order_release);
    free->begin.store(reinterpret_cast<std::uintptr_t>(view), std::memory_order_release);
    return true;
}

void RemoveGuardedView(const void* view) {
    std::lock_guard<std::mutex> lock(g_guardMutex);
    for (GuardedView& slot : g_views) {
        if (slot.begin.load(std::memory_order_relaxed) != reinterpret_cast<std::uintptr_t>(view)) {
            continue;
        }
        slot.begin.store(0, std::memory_order_release);
        slot.length.store(0, std::memory_order_release);
        if (--g_liveViews == 0) RemoveHandler();
        return;
    }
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
    const auto length = static_cast<std::size_t>(size);
    void* view =
        ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, static_cast<int>(mapping), 0);
    if (view == MAP_FAILED) return nullptr;
    if (!AddGuardedView(view, length)) {
        ::munmap(view, length);
        errno = ENOMEM;
        return nullptr;
    }
    return view;
}

bool ViewIntact(const void* view) {
    const auto begin = reinterpret_cast<std::uintptr_t>(view);
    for (const GuardedView& slot : g_views) {
        if (begin != 0 && slot.begin.load(std::memory_order_acquire) == begin) {
            return !slot.faulted.load(std::memory_order_acquire);
        }
    }
    return true;
}

void ReleaseViewPages(const void* start, std::size_t size) {
    static const auto kPage = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(start);
    const std::uintptr_t first = (begin + kPage - 1) / kPage * kPage;
    const std::uintptr_t end = (begin + size) / kPage * kPage;
    if (start == nullptr || kPage == 0 || end <= first) return;
    const int saved = errno;
    ::madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
    errno = saved;
}

void UnmapWholeView(void* view, std::int64_t size) {
    if (view == nullptr || size <= 0) return;
    const int saved = errno;
    // Out of the table first: the address may be reused by the next mapping.
    RemoveGuardedView(view);
    ::munmap(view, static_cast<std::size_t>(size));
    errno = saved;
}

bool StatFile(const wchar_t* path) {
    if (path == nullptr) {
        errno = EINVAL;
        return false;
    }
    struct stat st {};
    if (::stat(NarrowPath(path).c_str(), &st) == 0) return true;
    return false;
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
