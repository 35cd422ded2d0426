// The server end of named pipes on POSIX: a listening AF_UNIX SOCK_SEQPACKET
// socket at the pipe's abstract name (platform/posix/pipe_address_posix.h).
//
// The costs per message are what a blocking server pays and no more: the
// listening socket is blocking, so each client wakes one thread in accept
// (no thread polls it), and a read first takes what is there without waiting
// (one recvmmsg takes a piece and makes sure of the end after it, no peek),
// waiting through poll only when nothing is there.
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/pipe_listener.h"
#include "platform/posix/pipe_address_posix.h"

namespace platform {
namespace {

constexpr const wchar_t kPipePrefix[] = L"\\\\.\\pipe\\";

// The largest seqpacket message a sender can make: the kernel refuses one
// past the sender's send buffer, which an unprivileged process can raise to
// twice net.core.wmem_max at most.
std::size_t LargestPiece() {
    static const std::size_t largest = [] {
        std::size_t wmemMax = 0;
        std::ifstream file("/proc/sys/net/core/wmem_max");
        if (!(file >> wmemMax) || wmemMax == 0) wmemMax = 8u << 20;
        return 2 * wmemMax + 64;
    }();
    return largest;
}

// Looks one receive takes at most: a piece and the two looks that make sure
// of the end after it (see PosixPipeConnection::Take).
constexpr unsigned kLooks = 3;

// One receive buffer per serving thread, a region for each look as large as
// any piece can be: one recvmmsg then takes whole pieces. Its pages are
// touched only as far as pieces fill them.
struct ReceiveBuffer {
    std::unique_ptr<char[]> data;
    std::size_t regionSize = 0;
    std::array<iovec, kLooks> regions{};
    std::array<mmsghdr, kLooks> looks{};
};

ReceiveBuffer& ThreadReceiveBuffer() {
    thread_local ReceiveBuffer buffer;
    if (buffer.data == nullptr) {
        buffer.regionSize = LargestPiece();
        buffer.data = std::make_unique_for_overwrite<char[]>(kLooks * buffer.regionSize);
        for (unsigned i = 0; i < kLooks; ++i) {
            buffer.regions[i] = {buffer.data.get() + i * buffer.regionSize, buffer.regionSize};
        }
    }
    for (unsigned i = 0; i < kLooks; ++i) {
        buffer.looks[i] = {};
        buffer.looks[i].msg_hdr.msg_iov = &buffer.regions[i];
        buffer.looks[i].msg_hdr.msg_iovlen = 1;
    }
    return buffer;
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
// makes readable for good, so that waiting reads return, and the flag that
// later reads see without a system call.
struct WakeState {
    UniqueHandle wake;
    std::atomic<bool> stopped{false};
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
        for (;;) {
            if (m_nextPiece < m_pieces.size()) {
                out.swap(m_pieces[m_nextPiece++]);
                if (m_nextPiece == m_pieces.size()) {
                    m_pieces.clear();
                    m_nextPiece = 0;
                }
                return PipeReadResult::kMessage;
            }
            if (m_ended || m_wake->stopped.load(std::memory_order_acquire)) {
                return PipeReadResult::kEnd;
            }
            ReceiveBuffer& buffer = ThreadReceiveBuffer();
            // MSG_TRUNC: each look's length is the piece's whole length, so a
            // piece past its region (which no sender can make) is seen, not cut.
            const int got =
                ::recvmmsg(fd, buffer.looks.data(), kLooks, MSG_DONTWAIT | MSG_TRUNC, nullptr);
            if (got > 0) {
                Take(buffer, static_cast<unsigned>(got), out);
                if (!out.empty()) return PipeReadResult::kMessage;
                continue;
            }
            if (got < 0 && errno == EINTR) continue;
            if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return PipeReadResult::kEnd;
            switch (WaitReadable(fd, static_cast<int>(m_wake->wake.Get()), timeoutMs)) {
                case Readiness::kReadable:
                    break;
                case Readiness::kTimedOut:
                    return PipeReadResult::kTimedOut;
                case Readiness::kWoken:
                    return PipeReadResult::kEnd;
            }
        }
    }

    void Cancel() override {
        // A waiting poll sees the hang-up, and every later recv reads the end.
        ::shutdown(static_cast<int>(m_fd.Get()), SHUT_RDWR);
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
    // What the looks of one receive found, in order: the first piece into
    // out, later ones kept for the next reads. A look that finds nothing
    // (0) is the end only when the next look finds nothing too: a look checks
    // for a piece before it checks for the end, so a client that sent and
    // closed in between looks closed with its piece still there. One receive
    // takes both looks after a piece, so a whole message already there costs
    // one system call.
    void Take(const ReceiveBuffer& buffer, unsigned count, std::string& out) {
        for (unsigned i = 0; i < count && !m_ended; ++i) {
            const std::size_t size = buffer.looks[i].msg_len;
            if (size == 0) {
                m_ended = m_endSeenOnce;
                m_endSeenOnce = true;
                continue;
            }
            m_endSeenOnce = false;
            if (size > buffer.regionSize) {
                errno = EMSGSIZE;  // a piece no sender can make ends the connection
                m_ended = true;
                break;
            }
            const char* const data = static_cast<const char*>(buffer.regions[i].iov_base);
            if (out.empty() && m_pieces.empty()) {
                out.assign(data, size);
            } else {
                m_pieces.emplace_back(data, size);
            }
        }
    }

    // The client's credentials, fixed when it connected: asked once.
    bool Peer(ucred* peer) const {
        if (!m_peerAsked) {
            m_peerAsked = true;
            socklen_t size = sizeof m_peer;
            m_peerKnown = ::getsockopt(static_cast<int>(m_fd.Get()), SOL_SOCKET, SO_PEERCRED,
                                       &m_peer, &size) == 0 &&
                          size == sizeof m_peer;
        }
        *peer = m_peer;
        return m_peerKnown;
    }

    mutable bool m_peerAsked = false;
    mutable bool m_peerKnown = false;
    mutable ucred m_peer{};
    // Received, not handed out yet: from m_nextPiece on. (No deque: a
    // connection with one piece, the most, must cost no allocation here.)
    std::vector<std::string> m_pieces;
    std::size_t m_nextPiece = 0;
    bool m_endSeenOnce = false;  // the last look found nothing
    bool m_ended = false;        // the end, made sure of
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
            if (m_wake->stopped.load(std::memory_order_acquire)) return nullptr;
            // Blocking: the kernel wakes one waiting thread per client.
            const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn >= 0) {
                UniqueHandle owned(conn);
                if (m_wake->stopped.load(std::memory_order_acquire)) return nullptr;
                return std::make_unique<PosixPipeConnection>(std::move(owned), m_wake);
            }
            // A client that left before we took it, or a signal: go on. After
            // Shutdown the socket refuses accept (EINVAL), and the flag is set.
            if (errno != EINTR && errno != ECONNABORTED) return nullptr;
        }
    }

    void Shutdown() override {
        m_wake->stopped.store(true, std::memory_order_release);
        const std::uint64_t one = 1;
        // The counter never gets read, so it stays readable for every waiter.
        [[maybe_unused]] const ssize_t n =
            ::write(static_cast<int>(m_wake->wake.Get()), &one, sizeof(one));
        // Wakes every thread blocked in accept.
        ::shutdown(static_cast<int>(m_fd.Get()), SHUT_RDWR);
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
    UniqueHandle fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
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
