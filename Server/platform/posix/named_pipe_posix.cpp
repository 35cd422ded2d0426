// Named pipes as AF_UNIX SOCK_SEQPACKET sockets in the abstract namespace. The
// socket's name is the UTF-8 of the full path "\\.\pipe\NAME" without a
// trailing NUL, so every program on the machine agrees on it; seqpacket keeps
// message boundaries, as a message-type pipe does.
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/named_pipe.h"
#include "platform/utf16.h"

namespace platform {
namespace {

constexpr const wchar_t kPipePrefix[] = L"\\\\.\\pipe\\";

// Fills addr with the abstract name of fullPath; false (EINVAL) when too long.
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

bool MakeAddress(const wchar_t* fullPath, sockaddr_un* addr, socklen_t* len) {
    return MakeAddress(ToUtf8(fullPath, std::wcslen(fullPath)), addr, len);
}

void SetSendTimeout(int fd, std::uint32_t ms) {
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

enum class Readiness { kReadable, kWoken, kTimedOut };

// Waits until fd is readable, the wake descriptor fires, or timeoutMs pass
// (kPipeWaitForever: no limit).
Readiness WaitReadable(int fd, int wakeFd, std::uint32_t timeoutMs) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const bool forever = timeoutMs == kPipeWaitForever;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
    for (;;) {
        int wait = -1;
        if (!forever) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        const int n = ::poll(fds, 2, wait);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Readiness::kWoken;
        }
        if (fds[1].revents != 0) return Readiness::kWoken;
        if (fds[0].revents != 0) return Readiness::kReadable;
        if (n == 0 && !forever) return Readiness::kTimedOut;
    }
}

// What a listener and its connections share: the wake descriptor that Shutdown
// makes readable for good, so blocked accepts and reads return.
struct WakeState {
    UniqueHandle wake;
};

class PosixPipeConnection final : public PipeConnection {
  public:
    PosixPipeConnection(UniqueHandle fd, std::shared_ptr<WakeState> wake)
        : m_fd(std::move(fd)), m_wake(std::move(wake)) {}
    PosixPipeConnection(const PosixPipeConnection&) = delete;
    PosixPipeConnection& operator=(const PosixPipeConnection&) = delete;

    PipeReadResult ReadMessageWithin(std::string& out, std::uint32_t timeoutMs) override {
        out.clear();
        const int fd = static_cast<int>(m_fd.Get());
        switch (WaitReadable(fd, static_cast<int>(m_wake->wake.Get()), timeoutMs)) {
            case Readiness::kReadable:
                break;
            case Readiness::kTimedOut:
                return PipeReadResult::kTimedOut;
            case Readiness::kWoken:
                return PipeReadResult::kEnd;
        }
        // MSG_TRUNC with MSG_PEEK gives the whole message's length.
        char probe = 0;
        ssize_t size;
        do {
            size = ::recv(fd, &probe, 1, MSG_PEEK | MSG_TRUNC);
        } while (size < 0 && errno == EINTR);
        if (size <= 0) return PipeReadResult::kEnd;  // 0: the client closed its end
        out.resize(static_cast<std::size_t>(size));
        ssize_t got;
        do {
            got = ::recv(fd, out.data(), out.size(), 0);
        } while (got < 0 && errno == EINTR);
        if (got != size) {
            out.clear();
            return PipeReadResult::kEnd;
        }
        return PipeReadResult::kMessage;
    }

  private:
    UniqueHandle m_fd;
    std::shared_ptr<WakeState> m_wake;
};

class PosixPipeListener final : public PipeListener {
  public:
    PosixPipeListener(UniqueHandle fd, std::shared_ptr<WakeState> wake)
        : m_fd(std::move(fd)), m_wake(std::move(wake)) {}
    PosixPipeListener(const PosixPipeListener&) = delete;
    PosixPipeListener& operator=(const PosixPipeListener&) = delete;
    ~PosixPipeListener() override { Shutdown(); }

    std::unique_ptr<PipeConnection> Accept() override {
        const int fd = static_cast<int>(m_fd.Get());
        for (;;) {
            if (WaitReadable(fd, static_cast<int>(m_wake->wake.Get()), kPipeWaitForever) !=
                Readiness::kReadable) {
                return nullptr;
            }
            // The listening socket is non-blocking: another thread may have
            // taken the connection that woke us.
            const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn >= 0) {
                return std::make_unique<PosixPipeConnection>(UniqueHandle(conn), m_wake);
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR &&
                errno != ECONNABORTED) {
                return nullptr;
            }
        }
    }

    void Shutdown() override {
        const std::uint64_t one = 1;
        // The counter never gets read, so it stays readable for every waiter.
        [[maybe_unused]] const ssize_t n =
            ::write(static_cast<int>(m_wake->wake.Get()), &one, sizeof(one));
    }

  private:
    UniqueHandle m_fd;
    std::shared_ptr<WakeState> m_wake;
};

}  // namespace

Handle PipeOpenForWrite(const wchar_t* fullPath) {
    sockaddr_un addr;
    socklen_t len = 0;
    if (!MakeAddress(fullPath, &addr, &len)) return kNoHandle;
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return kNoHandle;
    // A full backlog makes connect wait, as WaitNamedPipeW waits for a free
    // instance, and with the same default time-out.
    SetSendTimeout(fd, kPipeDefaultWaitMs);
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int err = (errno == ECONNREFUSED || errno == ENOENT) ? ENOENT : errno;
        ::close(fd);
        errno = err;
        return kNoHandle;
    }
    // Writes block without a time-out, as a synchronous WriteFile does.
    SetSendTimeout(fd, 0);
    return fd;
}

bool PipeWaitForInstance(const wchar_t* /*fullPath*/) {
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

bool PipeWrite(Handle pipe, const void* data, std::uint32_t size, std::uint32_t* written) {
    ssize_t n;
    do {
        // MSG_NOSIGNAL: a server that went away gives EPIPE, not SIGPIPE.
        n = ::send(static_cast<int>(pipe), data, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return false;
    *written = static_cast<std::uint32_t>(n);
    return true;
}

std::unique_ptr<PipeListener> PipeListener::Create(const wchar_t* shortName, int maxInstances,
                                                   std::uint32_t* error) {
    std::wstring full = kPipePrefix;
    full += shortName;
    sockaddr_un addr;
    socklen_t len = 0;
    UniqueHandle fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    auto wake = std::make_shared<WakeState>();
    wake->wake.Reset(::eventfd(0, EFD_CLOEXEC));
    // Up to maxInstances clients may wait to be accepted (a backlog of n holds
    // n + 1); one more waits in connect.
    const int backlog = maxInstances > 1 ? maxInstances - 1 : 0;
    if (!fd.Valid() || !wake->wake.Valid() || !MakeAddress(full.c_str(), &addr, &len) ||
        ::bind(static_cast<int>(fd.Get()), reinterpret_cast<const sockaddr*>(&addr), len) != 0 ||
        ::listen(static_cast<int>(fd.Get()), backlog) != 0) {
        if (error != nullptr) *error = static_cast<std::uint32_t>(errno);
        return nullptr;
    }
    return std::make_unique<PosixPipeListener>(std::move(fd), std::move(wake));
}

}  // namespace platform
