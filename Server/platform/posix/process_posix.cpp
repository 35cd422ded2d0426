#include <atomic>
#include <climits>
#include <cstring>
#include <ctime>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/process.h"
#include "platform/utf16.h"

namespace platform {
namespace {

// Both ids are asked of the kernel once and kept: the process id for the
// process, the thread id for each thread. 0 means not asked yet (no process
// or thread has id 0).
constinit std::atomic<std::uint32_t> g_processId{0};
constinit thread_local std::uint32_t t_threadId = 0;

// A forked child is a new process whose one thread is new too: it asks again.
// (A child made by vfork or a raw clone runs no fork handlers; such a child
// may only exec or exit, so it logs nothing.)
void ForgetIdsInChild() {
    g_processId.store(0, std::memory_order_relaxed);
    t_threadId = 0;
}

// Registered before the first id is kept (a child inherits it); the module
// stays loaded for the life of the process, so the handler stays valid.
// Without it nothing is kept. No lock: a caller that finds the registration
// under way on another thread does not wait but keeps nothing this time, so
// a child forked at that moment (where the state never moves on) goes on
// asking the kernel, which is always right.
constexpr int kHandlerNone = 0;
constexpr int kHandlerRegistering = 1;
constexpr int kHandlerRegistered = 2;
constexpr int kHandlerFailed = 3;
constinit std::atomic<int> g_forkHandler{kHandlerNone};

bool ForkHandlerRegistered() {
    int state = g_forkHandler.load(std::memory_order_acquire);
    if (state == kHandlerNone && g_forkHandler.compare_exchange_strong(state, kHandlerRegistering,
                                                                       std::memory_order_acquire)) {
        state = ::pthread_atfork(nullptr, nullptr, &ForgetIdsInChild) == 0 ? kHandlerRegistered
                                                                           : kHandlerFailed;
        g_forkHandler.store(state, std::memory_order_release);
    }
    return state == kHandlerRegistered;
}

}  // namespace

std::uint32_t CurrentProcessId() {
    std::uint32_t id = g_processId.load(std::memory_order_relaxed);
    if (id == 0) [[unlikely]] {
        id = static_cast<std::uint32_t>(::getpid());
        if (ForkHandlerRegistered()) g_processId.store(id, std::memory_order_relaxed);
    }
    return id;
}

std::uint32_t CurrentThreadId() {
    if (t_threadId != 0) [[likely]]
        return t_threadId;
    const auto id = static_cast<std::uint32_t>(::syscall(SYS_gettid));
    if (ForkHandlerRegistered()) t_threadId = id;
    return id;
}

std::uint32_t TickCount() {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    const auto ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                    static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<std::uint32_t>(ms);
}

std::int64_t TimeSeconds() {
    return static_cast<std::int64_t>(::time(nullptr));
}

void SleepMs(std::uint32_t ms) {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (::nanosleep(&ts, &ts) != 0) {
    }
}

std::size_t ExecutableFileName(wchar_t* out, std::size_t capacity) {
    if (capacity == 0) return 0;
    out[0] = L'\0';
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) return 0;
    path[n] = '\0';
    const char* slash = std::strrchr(path, '/');
    const char* name = slash != nullptr ? slash + 1 : path;
    const std::wstring wide = FromUtf8(name, std::strlen(name));
    std::size_t len = 0;
    // Count in UTF-16 units, as the Windows build does.
    std::size_t units = 0;
    for (wchar_t c : wide) {
        const std::size_t need = static_cast<std::uint32_t>(c) > 0xFFFF ? 2 : 1;
        if (units + need > capacity - 1) break;
        out[len++] = c;
        units += need;
    }
    out[len] = L'\0';
    return len;
}

}  // namespace platform
