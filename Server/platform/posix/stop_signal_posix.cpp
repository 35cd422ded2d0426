// SIGINT and SIGTERM (and SIGHUP when asked) are blocked in every thread and
// read from a signalfd; RequestStop writes an eventfd. The waits poll both.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <mutex>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "platform/stop_signal.h"

namespace platform {
namespace {

struct StopFds {
    int signal = -1;
    int request = -1;
};

std::atomic<bool> g_takeHangup{false};

StopFds& Fds() {
    static StopFds fds;
    static std::once_flag once;
    std::call_once(once, [] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        if (g_takeHangup.load()) sigaddset(&set, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        fds.signal = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
        fds.request = ::eventfd(0, EFD_CLOEXEC);
    });
    return fds;
}

// The signal that made the signalfd readable, consumed; 0 when none was
// there (another waiter took it).
int TakeSignal(int fd) {
    signalfd_siginfo info{};
    const ssize_t n = ::read(fd, &info, sizeof(info));
    return n == static_cast<ssize_t>(sizeof(info)) ? static_cast<int>(info.ssi_signo) : 0;
}

}  // namespace

void PrepareStopSignals(bool takeHangup) {
    g_takeHangup.store(takeHangup);
    Fds();
}

StopWait WaitForStopOrHangup() {
    const StopFds& fds = Fds();
    for (;;) {
        pollfd p[2] = {{fds.signal, POLLIN, 0}, {fds.request, POLLIN, 0}};
        const int n = ::poll(p, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (p[1].revents & POLLIN) != 0) return StopWait::kStop;
        if ((p[0].revents & POLLIN) == 0) return StopWait::kStop;  // an error on the fd
        const int signal = TakeSignal(fds.signal);
        if (signal == SIGHUP) return StopWait::kHangup;
        if (signal != 0) {
            // The stop signal is read now: the request counter keeps it
            // for every later wait.
            RequestStop();
            return StopWait::kStop;
        }
    }
}

void WaitForStopSignal() {
    while (WaitForStopOrHangup() != StopWait::kStop) {
    }
}

void RequestStop() {
    const std::uint64_t one = 1;
    // Never read: the counter stays readable, so every later wait returns too.
    [[maybe_unused]] const ssize_t n = ::write(Fds().request, &one, sizeof(one));
}

}  // namespace platform
