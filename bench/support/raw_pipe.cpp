/*
 * Speaks the pipe convention directly over Unix sockets: free functions connect and send, and
 * DrainingReceiver accepts and reads. Its serving threads share one listening socket, and a thread
 * stays with a connection until it ends before it accepts another. Counts are atomics, while the
 * kept pieces are guarded by m_mutex. Sending does not wait for the reader, so results are polled
 * for with WaitKept or awaited with RawSync.
 */
#include "support/raw_pipe.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace bench {
namespace {

constexpr int kBacklog = 128;
// Must be no smaller than the largest piece: recv on a SOCK_SEQPACKET socket throws away the part
// of a message that does not fit.
constexpr std::size_t kReceiveBytes = 65536;

// Closes a descriptor on every path.
class Fd {
  public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return m_fd; }

  private:
    int m_fd;
};

// One send is one message here, so a short count is a failure and not a rest to send again.
// MSG_NOSIGNAL makes a closed peer an error result instead of a SIGPIPE that would end the
// process.
bool SendAll(int fd, const char* data, std::size_t size) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    return n == static_cast<ssize_t>(size);
}

int Connect(const PipeAddress& to) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to.addr), to.length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

PipeAddress::PipeAddress(const std::string& name) {
    const std::string path = "\\\\.\\pipe\\" + name;
    addr.sun_family = AF_UNIX;
    // sun_path[0] stays zero, which marks an abstract address, so the name starts at index 1 and
    // is cut at 107 bytes.
    const std::size_t n = std::min(path.size(), sizeof(addr.sun_path) - 1);
    std::memcpy(addr.sun_path + 1, path.data(), n);
    // All bytes within the length belong to an abstract name, so trailing zeros must not be
    // counted. For kLogPipe the name is 9 + 18 = 27 bytes and the length 2 + 1 + 27 = 30.
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

DrainingReceiver::DrainingReceiver(const std::string& name, int threads, std::size_t keep)
    : m_address(name), m_keep(keep) {
    const PipeAddress& at = m_address;
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&at.addr), at.length) != 0 ||
        ::listen(fd, kBacklog) != 0) {
        ::close(fd);
        return;
    }
    // Set only once the socket listens, so Ok stays false after a failure, and before the threads
    // start, since they read it without a lock.
    m_listener = fd;
    for (int i = 0; i < threads; ++i) m_threads.emplace_back([this] { Serve(); });
}

DrainingReceiver::~DrainingReceiver() {
    // Raised before the wake-up, so that a woken thread leaves its loop instead of waiting in
    // accept again.
    m_stopping = true;
    if (m_listener >= 0) {
        ::shutdown(m_listener, SHUT_RDWR);
        // Wakes any thread still waiting in accept where shutdown does not.
        for (std::size_t i = 0; i < m_threads.size(); ++i) RawSend(m_address, std::string());
    }
    // A thread in the middle of a connection ends only after its client has closed, so the clients
    // must be done before the receiver goes.
    for (std::thread& t : m_threads) t.join();
    // Closed after the joins, because the descriptor number could otherwise be reused while a
    // thread still accepts on it.
    if (m_listener >= 0) ::close(m_listener);
}

void DrainingReceiver::Serve() {
    std::vector<char> buffer(kReceiveBytes);
    while (!m_stopping) {
        const int accepted = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        Fd connection(accepted);
        m_connections.fetch_add(1, std::memory_order_relaxed);
        std::vector<std::string> pieces;
        bool keep = false;
        {
            // Looked up before reading, so that pieces nobody wants are not copied. Several
            // threads may see the same free place, hence the second test before the push.
            std::lock_guard<std::mutex> lock(m_mutex);
            keep = m_kept.size() < m_keep;
        }
        bool any = false;
        for (;;) {
            const ssize_t n = ::recv(connection.Get(), buffer.data(), buffer.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            any = true;
            m_bytes.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
            if (keep) pieces.emplace_back(buffer.data(), static_cast<std::size_t>(n));
        }
        if (keep && !pieces.empty()) {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_kept.size() < m_keep) m_kept.push_back(std::move(pieces));
        }
        if (!any) continue;
        const std::uint64_t messages = m_messages.fetch_add(1, std::memory_order_relaxed) + 1;
        // fetch_add gives each message its own number, so no two serving threads match the same
        // m_doneAt.
        if (messages == m_doneAt.load(std::memory_order_acquire)) {
            if (void (*done)() = m_done.load(std::memory_order_acquire)) done();
        }
    }
}

std::vector<std::string> DrainingReceiver::FirstPieces() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_kept.empty() ? std::vector<std::string>() : m_kept.front();
}

std::vector<std::vector<std::string>> DrainingReceiver::Kept() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_kept;
}

// A count above m_keep cannot be reached, so such a call waits out its time and returns an empty
// list.
std::vector<std::vector<std::string>> DrainingReceiver::WaitKept(std::size_t count,
                                                                 int seconds) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        std::vector<std::vector<std::string>> kept = Kept();
        if (kept.size() >= count) return kept;
        if (std::chrono::steady_clock::now() >= deadline) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void DrainingReceiver::ForgetFirst() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Frees all places but leaves the counts alone. A connection that found no place when it was
    // accepted stays unkept.
    m_kept.clear();
}

void DrainingReceiver::OnMessages(std::uint64_t count, void (*done)()) {
    // Stored before the count, so that a serving thread which reads the new count also sees this
    // pointer.
    m_done.store(done, std::memory_order_release);
    m_doneAt.store(count, std::memory_order_release);
    // The count may have been passed before the call.
    if (m_messages.load() >= count) done();
}

std::string Joined(const std::vector<std::string>& pieces) {
    std::string all;
    for (const std::string& p : pieces) all += p;
    return all;
}

bool RawSend(const PipeAddress& to, const std::string& bytes) {
    Fd fd(Connect(to));
    if (fd.Get() < 0) return false;
    // 2500 bytes go out as 1024, 1024 and 452. An empty string sends nothing and only makes the
    // connection, which is enough for the destructor's wake-up.
    for (std::size_t at = 0; at < bytes.size(); at += kPieceBytes) {
        const std::size_t piece = std::min(kPieceBytes, bytes.size() - at);
        if (!SendAll(fd.Get(), bytes.data() + at, piece)) return false;
    }
    return true;
}

bool RawSync(const PipeAddress& to, int seconds) {
    Fd fd(Connect(to));
    if (fd.Get() < 0) return false;
    // Bounds each recv below; 0 seconds would mean no limit.
    const timeval wait{seconds, 0};
    if (::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0 ||
        ::shutdown(fd.Get(), SHUT_WR) != 0) {
        return false;
    }
    char byte = 0;
    for (;;) {
        const ssize_t n = ::recv(fd.Get(), &byte, 1, 0);
        // The shutdown above ends the receiver's read, it closes its side, and that close arrives
        // here as 0. A wait that ran out is an error other than EINTR and gives false.
        if (n == 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

bool RawSendPieces(const PipeAddress& to, const std::vector<std::string>& pieces) {
    Fd fd(Connect(to));
    if (fd.Get() < 0) return false;
    for (const std::string& p : pieces) {
        if (!SendAll(fd.Get(), p.data(), p.size())) return false;
    }
    return true;
}

}  // namespace bench
