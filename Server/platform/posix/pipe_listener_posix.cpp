// The server end of named pipes on POSIX: a listening AF_UNIX SOCK_SEQPACKET
// socket at the pipe's abstract name (platform/posix/pipe_address_posix.h).
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/pipe_listener.h"
#include "platform/posix/pipe_address_posix.h"

namespace platform {
namespace {

constexpr const wchar_t kPipePrefix[] = L"\\\\.\\pipe\\";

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

    SenderIdentity Sender() const override {
        ucred peer{};
        return Peer(&peer) ? SenderIdentity(std::to_string(peer.uid)) : SenderIdentity();
    }

    std::uint32_t SenderProcessId() const override {
        ucred peer{};
        return Peer(&peer) ? static_cast<std::uint32_t>(peer.pid) : 0;
    }

  private:
    // The client's credentials, fixed when it connected.
    bool Peer(ucred* peer) const {
        socklen_t size = sizeof *peer;
        return ::getsockopt(static_cast<int>(m_fd.Get()), SOL_SOCKET, SO_PEERCRED, peer, &size) ==
                   0 &&
               size == sizeof *peer;
    }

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

std::unique_ptr<PipeListener> PipeListener::Create(const wchar_t* shortName, int maxInstances) {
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
    if (!fd.Valid() || !wake->wake.Valid() || !posix::MakePipeAddress(full.c_str(), &addr, &len) ||
        ::bind(static_cast<int>(fd.Get()), reinterpret_cast<const sockaddr*>(&addr), len) != 0 ||
        ::listen(static_cast<int>(fd.Get()), backlog) != 0) {
        return nullptr;  // errno tells why; the holders' closes keep it
    }
    return std::make_unique<PosixPipeListener>(std::move(fd), std::move(wake));
}

}  // namespace platform
