// The client end of named pipes as AF_UNIX SOCK_SEQPACKET sockets in the
// abstract namespace (the server end: pipe_listener_posix.cpp). The
// socket's name is the UTF-8 of the full path "\\.\pipe\NAME" without a
// trailing NUL, so every program on the machine agrees on it; seqpacket keeps
// message boundaries, as a message-type pipe does.
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/error_codes.h"
#include "platform/named_pipe.h"
#include "platform/posix/pipe_address_posix.h"
#include "platform/utf16.h"

namespace platform {
namespace {

// Fills addr with name (UTF-8) in the abstract namespace; false (EINVAL) when
// it is empty or too long.
bool MakeAddress(const std::string& name, sockaddr_un* addr, socklen_t* len) {
    std::memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    // sun_path[0] stays 0: the abstract namespace.
    if (name.empty() || name.size() > sizeof(addr->sun_path) - 1) {
        errno = EINVAL;
        return false;
    }
    std::memcpy(addr->sun_path + 1, name.data(), name.size());
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return true;
}

void SetSendTimeout(int fd, std::uint32_t ms) {
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// The address of a pipe, formed once per name: the library talks to a few
// fixed pipes, so a small table that threads share without a lock holds them.
// A slot is claimed once (empty -> filling -> ready) and never changes again.
struct AddressSlot {
    static constexpr std::size_t kPathChars = 260;
    std::atomic<int> state{0};
    wchar_t path[kPathChars] = {};
    sockaddr_un addr{};
    socklen_t len = 0;
};
constexpr int kSlotEmpty = 0;
constexpr int kSlotFilling = 1;
constexpr int kSlotReady = 2;
AddressSlot g_addressSlots[8];

// The cached address of fullPath, or null when the table cannot hold it (a
// long path, a full table, another thread filling the slot just now).
const AddressSlot* CachedAddress(const wchar_t* fullPath) {
    const std::size_t chars = std::wcslen(fullPath);
    if (chars >= AddressSlot::kPathChars) return nullptr;
    for (AddressSlot& slot : g_addressSlots) {
        int state = slot.state.load(std::memory_order_acquire);
        if (state == kSlotEmpty &&
            slot.state.compare_exchange_strong(state, kSlotFilling, std::memory_order_acquire)) {
            if (!posix::MakePipeAddress(fullPath, &slot.addr, &slot.len)) {
                slot.state.store(kSlotEmpty, std::memory_order_release);
                return nullptr;
            }
            std::wmemcpy(slot.path, fullPath, chars + 1);
            slot.state.store(kSlotReady, std::memory_order_release);
            return &slot;
        }
        if (state == kSlotReady && std::wcscmp(slot.path, fullPath) == 0) return &slot;
    }
    return nullptr;
}

int ConnectOnce(int fd, const sockaddr_un& addr, socklen_t len) {
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// The listener's backlog is full: wait for room until the deadline, as
// WaitNamedPipeW waits for a free instance. poll cannot wait for that (it
// reports a socket that is not connected as writable at once), so the wait is
// a blocking connect bounded by the send time-out, set again from what is
// left after every interruption (a connect cut short by a signal has not
// connected and may simply be made again); only this path pays for the calls.
int ConnectWaiting(int fd, const sockaddr_un& addr, socklen_t len, const Deadline& deadline) {
    ::fcntl(fd, F_SETFL, 0);
    int rc = -1;
    int error = 0;
    for (;;) {
        const std::uint32_t left = deadline.RemainingMs();
        if (left == 0) {
            error = static_cast<int>(kErrorTimeout);
            break;
        }
        SetSendTimeout(fd, left);  // never 0, which would mean no bound
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len);
        if (rc == 0) break;
        error = errno;
        // EAGAIN: the time-out ran out, which the deadline now confirms or,
        // where the kernel's clock ran ahead, leaves a moment for.
        if (error != EINTR && error != EAGAIN) break;
    }
    // The socket may stay blocking: every send passes MSG_DONTWAIT and waits
    // with poll and the deadline, so setting O_NONBLOCK again would only cost
    // this path one more call.
    errno = error;
    return rc;
}

}  // namespace

bool posix::MakePipeAddress(const wchar_t* fullPath, sockaddr_un* addr, socklen_t* len) {
    return MakeAddress(ToUtf8(fullPath, std::wcslen(fullPath)), addr, len);
}

Handle PipeOpenForWrite(const wchar_t* fullPath, const Deadline& deadline) {
    sockaddr_un local;
    const sockaddr_un* addr = &local;
    socklen_t len = 0;
    if (const AddressSlot* slot = CachedAddress(fullPath)) {
        addr = &slot->addr;
        len = slot->len;
    } else if (!posix::MakePipeAddress(fullPath, &local, &len)) {
        return kNoHandle;
    }
    // Non-blocking from the start: the connect then never waits unless the
    // backlog is full, and writes wait only through poll, with the deadline.
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return kNoHandle;
    int rc = ConnectOnce(fd, *addr, len);
    if (rc != 0 && errno == EAGAIN) rc = ConnectWaiting(fd, *addr, len, deadline);
    if (rc != 0) {
        const int err = (errno == ECONNREFUSED || errno == ENOENT) ? ENOENT : errno;
        ::close(fd);
        errno = err;
        return kNoHandle;
    }
    return fd;
}

bool PipeWaitForInstance(const wchar_t* /*fullPath*/, const Deadline& /*deadline*/) {
    // Never needed: PipeOpenForWrite itself waits for a free place.
    return true;
}

bool PipeSetMessageReadMode(Handle pipe) {
    if (pipe == kNoHandle) {
        errno = EBADF;
        return false;
    }
    return true;  // seqpacket keeps message boundaries already
}

bool PipeWrite(Handle pipe, const void* data, std::uint32_t size, std::uint32_t* written,
               const Deadline& deadline) {
    const int fd = static_cast<int>(pipe);
    for (;;) {
        // MSG_NOSIGNAL: a server that went away gives EPIPE, not SIGPIPE.
        // MSG_DONTWAIT: a full pipe is waited for below, with the deadline.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            *written = static_cast<std::uint32_t>(n);
            return true;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        const std::uint32_t left = deadline.RemainingMs();
        if (left == 0) {
            errno = static_cast<int>(kErrorTimeout);
            return false;
        }
        pollfd pfd = {fd, POLLOUT, 0};
        if (::poll(&pfd, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
        // Room, a hang-up (the send reports it), an interruption or the end
        // of the wait: the next round tells which.
    }
}

}  // namespace platform
