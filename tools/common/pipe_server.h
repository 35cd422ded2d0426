// How the peer programs serve a pipe: every connection carries one message,
// read to the client's end of it within bounds that no slow or idle client
// can stretch, by threads made as clients come, up to a cap.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipe_listener.h"
#include "platform/sender_identity.h"

namespace tools {

// How long a connection may take, in milliseconds. It must send its first
// byte within idleMs of being accepted; then it may pause at most stallMs
// between two pieces, and must have sent its whole message (closed its end)
// within wholeMs of its first byte plus wholeMsPerMiB for every MiB received:
// a minimum rate, so that a byte now and then holds no instance for long.
struct ConnectionBounds {
    std::uint32_t idleMs;
    std::uint32_t stallMs;
    std::uint32_t wholeMs;
    std::uint32_t wholeMsPerMiB;
};

// The peers' bounds.
inline constexpr ConnectionBounds kConnectionBounds{2000, 10000, 10000, 1000};

// When every instance is taken, the slowest connection that has sent fewer
// than kSlowBytesPerSecond on average since its first byte, at least
// kSlowAfterMs ago, is dropped to make room, one every kDisplacePauseMs while
// the instances stay taken. Idle connections are left to idleMs, and a client
// that sent a piece and paused to stallMs.
inline constexpr std::uint32_t kSlowBytesPerSecond = 64;
inline constexpr std::uint32_t kSlowAfterMs = 1000;
inline constexpr std::uint32_t kDisplacePauseMs = 100;

// How the reading of one connection ended.
enum class ConnectionEnd {
    kComplete,   // the client closed its end; bytes hold all it sent
    kIdle,       // nothing sent within idleMs
    kStalled,    // a pause of stallMs inside the message
    kTooSlow,    // not complete within wholeMs plus wholeMsPerMiB per MiB
    kTooLong,    // more than maxBytes (when drained: the client then closed)
    kDisplaced,  // dropped as the slowest while every instance was taken
};

// One connection's message as read; bytes are empty unless kComplete.
struct ReceivedMessage {
    ConnectionEnd end = ConnectionEnd::kComplete;
    std::string bytes;
    platform::SenderIdentity sender;  // when asked for, after the first piece
    std::uint32_t senderPid = 0;      // when asked for, at the end; 0: not told
    // When the client's end came (the time a complete message arrived).
    std::chrono::system_clock::time_point completedAt;
    std::uint64_t received = 0;   // bytes that arrived, kept or not
    std::uint64_t elapsedMs = 0;  // from the first byte to the end
    // For kIdle, kStalled, kTooSlow and kDisplaced: why, with the bound that
    // was in force, as the end of "connection dropped: ..." (for instance
    // "nothing sent for 2 s").
    std::string dropped;
};

// Serves one listener: each connection is read whole on a thread of its own
// (threads are made when none is waiting for a client, up to maxConnections,
// and kept),
// then closed, then handed to the handler on that thread. The handler runs
// on several threads at once. Stop ends the connections being read as if
// their clients had closed them: what they sent is handed on as it is.
class PipeServer {
  public:
    struct Settings {
        int maxConnections = 1;  // served at once; the listener's maxInstances
        std::uint64_t maxBytes = 0;
        bool drainOversized = false;  // read a message past maxBytes to its end
        bool askSender = false;
        ConnectionBounds bounds = kConnectionBounds;
    };
    using Handler = std::function<void(ReceivedMessage&)>;

    PipeServer(platform::PipeListener& listener, const Settings& settings, Handler handler);
    PipeServer(const PipeServer&) = delete;
    PipeServer& operator=(const PipeServer&) = delete;
    ~PipeServer();

    // Starts serving; once only.
    void Start();
    // Shuts the listener down, ends every connection and waits until every
    // handler has returned. Later calls do nothing.
    void Stop();

  private:
    struct Slot;

    void Work(Slot& slot);
    ReceivedMessage Receive(platform::PipeConnection& connection, Slot& slot) const;
    void NeedAcceptor();
    bool AllHoldConnections() const;
    void Supervise();
    void DisplaceSlowest();

    platform::PipeListener& m_listener;
    const Settings m_settings;
    const Handler m_handler;
    std::unique_ptr<Slot[]> m_slots;
    std::atomic<int> m_idle{0};      // threads waiting for a client, or on their way
    std::atomic<int> m_handling{0};  // threads handling a message they read
    std::atomic<bool> m_stopping{false};

    std::mutex m_growMutex;  // guards m_threads and their start
    std::vector<std::thread> m_threads;

    std::mutex m_superviseMutex;  // guards m_atCap
    std::condition_variable m_superviseCv;
    bool m_atCap = false;
    std::thread m_supervisor;
};

}  // namespace tools
