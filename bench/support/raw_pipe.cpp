#include "support/raw_pipe.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace bench {
namespace {

constexpr int kBacklog = 128;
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
    const std::size_t n = std::min(path.size(), sizeof(addr.sun_path) - 1);
    std::memcpy(addr.sun_path + 1, path.data(), n);
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

DrainingReceiver::DrainingReceiver(const std::string& name, int threads) : m_address(name) {
    const PipeAddress& at = m_address;
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&at.addr), at.length) != 0 ||
        ::listen(fd, kBacklog) != 0) {
        ::close(fd);
        return;
    }
    m_listener = fd;
    for (int i = 0; i < threads; ++i) m_threads.emplace_back([this] { Serve(); });
}

DrainingReceiver::~DrainingReceiver() {
    m_stopping = true;
    if (m_listener >= 0) {
        ::shutdown(m_listener, SHUT_RDWR);
        // Wakes any thread still waiting in accept where shutdown does not.
        for (std::size_t i = 0; i < m_threads.size(); ++i) RawSend(m_address, std::string());
    }
    for (std::thread& t : m_threads) t.join();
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
            std::lock_guard<std::mutex> lock(m_mutex);
            keep = !m_haveFirst;
        }
        for (;;) {
            const ssize_t n = ::recv(connection.Get(), buffer.data(), buffer.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            m_bytes.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
            if (keep) pieces.emplace_back(buffer.data(), static_cast<std::size_t>(n));
        }
        if (keep && !pieces.empty()) {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_haveFirst) {
                m_haveFirst = true;
                m_first = std::move(pieces);
            }
        }
    }
}

std::vector<std::string> DrainingReceiver::FirstPieces() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_first;
}

void DrainingReceiver::ForgetFirst() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_haveFirst = false;
    m_first.clear();
}

std::string Joined(const std::vector<std::string>& pieces) {
    std::string all;
    for (const std::string& p : pieces) all += p;
    return all;
}

bool RawSend(const PipeAddress& to, const std::string& bytes) {
    Fd fd(Connect(to));
    if (fd.Get() < 0) return false;
    for (std::size_t at = 0; at < bytes.size(); at += kPieceBytes) {
        const std::size_t piece = std::min(kPieceBytes, bytes.size() - at);
        if (!SendAll(fd.Get(), bytes.data() + at, piece)) return false;
    }
    return true;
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
