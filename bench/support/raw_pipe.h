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
// client closes; keeps nothing but counts and the pieces of the first
// connections that carried any (as many as asked, in the order accepted).
class DrainingReceiver {
  public:
    DrainingReceiver(const std::string& name, int threads, std::size_t keep = 1);
    ~DrainingReceiver();
    DrainingReceiver(const DrainingReceiver&) = delete;
    DrainingReceiver& operator=(const DrainingReceiver&) = delete;

    bool Ok() const { return m_listener >= 0; }
    std::uint64_t Connections() const { return m_connections.load(); }
    std::uint64_t Bytes() const { return m_bytes.load(); }
    // Connections that carried at least one byte.
    std::uint64_t Messages() const { return m_messages.load(); }
    // The pieces of the first connection that carried any, in order.
    std::vector<std::string> FirstPieces() const;
    // The pieces of each kept connection; fewer than asked until they came.
    std::vector<std::vector<std::string>> Kept() const;
    // Waits (at most seconds) until count connections are kept; Kept() then,
    // or empty.
    std::vector<std::vector<std::string>> WaitKept(std::size_t count, int seconds) const;
    // Forgets the kept connections, so that the next ones are kept.
    void ForgetFirst();
    // Calls done (on a serving thread) once the count of messages reaches
    // count.
    void OnMessages(std::uint64_t count, void (*done)());

  private:
    void Serve();

    PipeAddress m_address;
    int m_listener = -1;
    std::atomic<bool> m_stopping{false};
    std::atomic<std::uint64_t> m_connections{0};
    std::atomic<std::uint64_t> m_bytes{0};
    std::atomic<std::uint64_t> m_messages{0};
    std::atomic<std::uint64_t> m_doneAt{0};
    std::atomic<void (*)()> m_done{nullptr};
    mutable std::mutex m_mutex;
    const std::size_t m_keep;
    std::size_t m_taken = 0;  // kept places handed out, filled or not
    std::vector<std::vector<std::string>> m_kept;
    std::vector<std::thread> m_threads;
};

// Joins pieces into one byte string.
std::string Joined(const std::vector<std::string>& pieces);

// The raw client: socket, connect, one send per piece of at most 1024 bytes,
// close. False when any step fails.
bool RawSend(const PipeAddress& to, const std::string& bytes);

// Sends the pieces as they are, one send each.
bool RawSendPieces(const PipeAddress& to, const std::vector<std::string>& pieces);

// Connects, sends nothing, closes its sending side and waits (at most
// seconds) until the receiver closes the connection: every connection made
// before it has then been accepted, and all but the ones still in hand have
// been read. False when it could not connect or the wait ran out.
bool RawSync(const PipeAddress& to, int seconds);

}  // namespace bench
