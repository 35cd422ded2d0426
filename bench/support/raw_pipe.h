// The peers of the benchmarks, written against the Linux pipe convention
// alone (not the library's platform layer): pipe "NAME" is the abstract
// AF_UNIX SOCK_SEQPACKET socket named by the UTF-8 bytes of "\\.\pipe\NAME",
// one send is one piece of at most 1024 bytes.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

inline constexpr const char* kLogPipe = "Log_ServerNamePipe";
inline constexpr const char* kPexaPipe = "Global\\PexaModuleCommandManager";
inline constexpr std::size_t kPieceBytes = 1024;

// The socket address of pipe name ("\\.\pipe\" is put in front).
struct PipeAddress {
    explicit PipeAddress(const std::string& name);
    sockaddr_un addr{};
    socklen_t length = 0;
};

// Accepts connections on several threads and reads every piece until the
// client closes; keeps nothing but counts and the first connection's pieces.
class DrainingReceiver {
  public:
    DrainingReceiver(const std::string& name, int threads);
    ~DrainingReceiver();
    DrainingReceiver(const DrainingReceiver&) = delete;
    DrainingReceiver& operator=(const DrainingReceiver&) = delete;

    bool Ok() const { return m_listener >= 0; }
    std::uint64_t Connections() const { return m_connections.load(); }
    std::uint64_t Bytes() const { return m_bytes.load(); }
    // The pieces of the first connection that carried any, in order.
    std::vector<std::string> FirstPieces() const;
    // Forgets the first connection, so that the next one is kept.
    void ForgetFirst();

  private:
    void Serve();

    PipeAddress m_address;
    int m_listener = -1;
    std::atomic<bool> m_stopping{false};
    std::atomic<std::uint64_t> m_connections{0};
    std::atomic<std::uint64_t> m_bytes{0};
    mutable std::mutex m_mutex;
    bool m_haveFirst = false;
    std::vector<std::string> m_first;
    std::vector<std::thread> m_threads;
};

// Joins pieces into one byte string.
std::string Joined(const std::vector<std::string>& pieces);

// The raw client: socket, connect, one send per piece of at most 1024 bytes,
// close. False when any step fails.
bool RawSend(const PipeAddress& to, const std::string& bytes);

// Sends the pieces as they are, one send each.
bool RawSendPieces(const PipeAddress& to, const std::vector<std::string>& pieces);

}  // namespace bench
