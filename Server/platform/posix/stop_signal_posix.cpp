// SIGINT and SIGTERM are blocked in every thread and read from a signalfd;
// RequestStop writes an eventfd. WaitForStopSignal polls both.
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

StopFds& Fds() {
    static StopFds fds;
    static std::once_flag once;
    std::call_once(once, [] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        fds.signal = ::signalfd(-1, &set, SFD_CLOEXEC);
        fds.request = ::eventfd(0, EFD_CLOEXEC);
    });
    return fds;
}

}  // namespace

void PrepareStopSignals() {
    Fds();
}

void WaitForStopSignal() {
    const StopFds& fds = Fds();
    pollfd p[2] = {{fds.signal, POLLIN, 0}, {fds.request, POLLIN, 0}};
    for (;;) {
        const int n = ::poll(p, 2, -1);
        if (n > 0) return;
        if (n < 0 && errno != EINTR) return;
    }
}

void RequestStop() {
    const std::uint64_t one = 1;
    // Never read: the counter stays readable, so every later wait returns too.
    [[maybe_unused]] const ssize_t n = ::write(Fds().request, &one, sizeof(one));
}

}  // namespace platform
