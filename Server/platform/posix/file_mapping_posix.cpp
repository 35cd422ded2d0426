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
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/file_mapping.h"
#include "platform/spill_folder.h"
#include "platform/utf16.h"

namespace platform {
namespace {

std::string NarrowPath(const wchar_t* path) {
    return ToUtf8(path, std::wcslen(path));
}

// ---- guarded views -------------------------------------------------------
// A file mapped here belongs to someone else, who may truncate it: a read
// past its new end raises SIGBUS. In the manner of a shared-memory pool
// server, a handler looks the faulting address up among the live views; for
// one of ours it maps private pages over the whole view and lets the read go
// on; anything else goes to the handler that was there before.
//
// The handler is installed with the first guarded view and then kept for the
// life of the process: never removed, never installed again. So what it
// passes on to is fixed once, and a host that installs its own chaining
// handler later (before or after a view, in any order) finds ours as its
// "previous" at most, never the other way round as well. Neither the table
// nor the installation takes a lock: the handler reads the table with atomic
// loads only, and a forked child can map views whatever its parent's threads
// were doing.

constexpr std::size_t kMaxGuardedViews = 256;
// The replacement pages come from a small file of 0xFF bytes, mapped
// privately as often as the view needs: no memory is filled in the handler.
constexpr std::size_t kFillBytes = 256 * 1024;

struct GuardedView {
    std::atomic<bool> claimed{false};
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::size_t> length{0};
    std::atomic<bool> faulted{false};
};

GuardedView g_views[kMaxGuardedViews];

// Written once by the installer before the handler can run, then only read.
struct sigaction g_previousAction {};
constinit std::atomic<int> g_fillFd{-1};
constinit std::atomic<std::size_t> g_pageSize{0};

constexpr int kHandlerNone = 0;
constexpr int kHandlerInstalling = 1;
constexpr int kHandlerInstalled = 2;
constinit std::atomic<int> g_handlerState{kHandlerNone};
// How long a view waits for another thread's installation (one sigaction and
// a small file) before it gives up: only a child forked in the middle of it
// could wait longer, and there the installer is gone.
constexpr int kInstallWaitRounds = 100000;

// Threads now inside the previous handler, by thread id and how deep their
// stack was: a fault that comes back to us from there, deeper on the same
// thread, is a cycle (a host handler that passes on to ours while ours
// passes on to it) and ends as without either. A slot whose handler never
// returned (a host that jumped out of it) is seen as stale: the stack is no
// deeper than it recorded.
struct PassingThread {
    std::atomic<pid_t> thread{0};
    std::atomic<std::uintptr_t> depth{0};
};
constexpr std::size_t kPassingSlots = 64;
PassingThread g_passing[kPassingSlots];

// The fill file.
bool MakeFillFile() {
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
    const std::size_t page = g_pageSize.load(std::memory_order_acquire);
    if (fd < 0 || page == 0) return false;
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

void DefaultAction(int signal) {
    // The process ends as it would have without us.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// Calls the previous handler; async-signal-safe.
void CallPrevious(int signal, siginfo_t* info, void* context) {
    const struct sigaction& previous = g_previousAction;
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
        previous.sa_sigaction(signal, info, context);
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN &&
               previous.sa_handler != nullptr) {
        previous.sa_handler(signal);
    } else {
        DefaultAction(signal);
    }
}

// Marks the calling thread as inside the previous handler for a scope; Cycle()
// when it already was, further up its stack.
class PassingOn {
  public:
    PassingOn() : m_thread(static_cast<pid_t>(::syscall(SYS_gettid))) {
        const auto depth = reinterpret_cast<std::uintptr_t>(&m_thread);
        for (PassingThread& slot : g_passing) {
            if (slot.thread.load(std::memory_order_acquire) != m_thread) continue;
            // Stacks grow down: deeper than the recorded frame means re-entered.
            m_cycle = depth < slot.depth.load(std::memory_order_acquire);
            if (!m_cycle) Hold(slot, depth);
            return;
        }
        for (PassingThread& slot : g_passing) {
            pid_t expected = 0;
            if (slot.thread.compare_exchange_strong(expected, m_thread,
                                                    std::memory_order_acq_rel)) {
                Hold(slot, depth);
                return;
            }
        }
    }
    ~PassingOn() {
        if (m_slot == nullptr) return;
        m_slot->depth.store(0, std::memory_order_release);
        m_slot->thread.store(0, std::memory_order_release);
    }
    PassingOn(const PassingOn&) = delete;
    PassingOn& operator=(const PassingOn&) = delete;
    bool Cycle() const { return m_cycle; }

  private:
    void Hold(PassingThread& slot, std::uintptr_t depth) {
        slot.depth.store(depth, std::memory_order_release);
        m_slot = &slot;
    }

    pid_t m_thread;
    PassingThread* m_slot = nullptr;
    bool m_cycle = false;
};

void PassOn(int signal, siginfo_t* info, void* context) {
    PassingOn passing;
    if (passing.Cycle()) {
        DefaultAction(signal);
        return;
    }
    CallPrevious(signal, info, context);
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

// The fill file, the page size and the handler, in that order, so that the
// handler finds all it needs from its first call.
bool Install() {
    g_pageSize.store(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), std::memory_order_release);
    if (!MakeFillFile()) return false;
    struct sigaction action {};
    action.sa_sigaction = OnSigbus;
    action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGBUS, &action, &g_previousAction) == 0) return true;
    ::close(g_fillFd.exchange(-1, std::memory_order_acq_rel));
    return false;
}

// True once the handler is in place, installing it on the first call. A
// failed installation leaves nothing behind and is tried again by the next view.
bool HandlerInstalled() {
    for (int round = 0; round < kInstallWaitRounds; ++round) {
        int state = g_handlerState.load(std::memory_order_acquire);
        if (state == kHandlerInstalled) return true;
        if (state == kHandlerNone && g_handlerState.compare_exchange_strong(
                                         state, kHandlerInstalling, std::memory_order_acquire)) {
            const bool installed = Install();
            g_handlerState.store(installed ? kHandlerInstalled : kHandlerNone,
                                 std::memory_order_release);
            return installed;
        }
        ::sched_yield();
    }
    return false;
}

bool AddGuardedView(void* view, std::size_t length) {
    if (!HandlerInstalled()) return false;
    for (GuardedView& slot : g_views) {
        bool expected = false;
        if (!slot.claimed.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
            continue;
        }
        slot.faulted.store(false, std::memory_order_relaxed);
        slot.length.store(length, std::memory_order_release);
        slot.begin.store(reinterpret_cast<std::uintptr_t>(view), std::memory_order_release);
        return true;
    }
    return false;
}

void RemoveGuardedView(const void* view) {
    for (GuardedView& slot : g_views) {
        if (slot.begin.load(std::memory_order_acquire) != reinterpret_cast<std::uintptr_t>(view)) {
            continue;
        }
        slot.begin.store(0, std::memory_order_release);
        slot.length.store(0, std::memory_order_release);
        slot.claimed.store(false, std::memory_order_release);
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
    // Asked each time (glibc answers from memory): a static here would need a
    // one-time guard that a forked child could find held for ever.
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(start);
    if (start == nullptr || page == 0) return;
    const std::uintptr_t first = (begin + page - 1) / page * page;
    const std::uintptr_t end = (begin + size) / page * page;
    if (end <= first) return;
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
    if (!IsFollowableSpillPath(path)) return false;
    // lstat: a symbolic link is not a regular file, whatever it points to.
    struct stat st {};
    return ::lstat(NarrowPath(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string NarrowFileName(const wchar_t* path) {
    return path != nullptr ? NarrowPath(path) : std::string();
}

}  // namespace platform
