// An in-process server for tests: owns a pipe name and records what every
// client connection delivered.
//
//   PipeRecorder server(L"Global\\PexaModuleCommandManager");
//   ASSERT_TRUE(server.Ok());
//   ... make clients write ...
//   ASSERT_TRUE(server.WaitForConnections(1, std::chrono::seconds(5)));
//   EXPECT_EQ(server.Connections()[0].Bytes(), expected);
//
// Background threads (one per instance) accept clients and read each
// connection's pipe messages until the client closes its end; only then does
// the connection count as received. Windows under Wine and Linux behave the
// same: one pipe message per client write of a piece.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipe_listener.h"

namespace testing_support {

// What one client connection delivered, message by message.
struct RecordedConnection {
    std::vector<std::string> messages;  // each pipe message's bytes, in order
    // All messages joined: the whole block the client wrote.
    std::string Bytes() const;
    // The size of each message, in order (handy for EXPECT_THAT).
    std::vector<std::size_t> Sizes() const;
};

class PipeRecorder {
  public:
    // Creates the pipe shortName ("X" for \\.\pipe\X) with `instances`
    // instances and as many serving threads. Check Ok() afterwards.
    explicit PipeRecorder(const wchar_t* shortName, int instances = 4);
    // Shuts the pipe down and joins the threads; connections still open are
    // dropped.
    ~PipeRecorder();
    PipeRecorder(const PipeRecorder&) = delete;
    PipeRecorder& operator=(const PipeRecorder&) = delete;

    // True when the pipe was created; otherwise CreateError() tells why.
    bool Ok() const { return m_listener != nullptr; }
    std::uint32_t CreateError() const { return m_createError; }

    // Waits until at least n connections have been received in all (since
    // construction or the last Clear). False on time-out.
    bool WaitForConnections(std::size_t n, std::chrono::milliseconds timeout) const;

    // The connections received so far, in the order their clients closed.
    std::vector<RecordedConnection> Connections() const;
    std::size_t ConnectionCount() const;

    // Forgets what was received.
    void Clear();

    // Waits until done(connections received so far) is true; it is called
    // under the recorder's lock each time a connection arrives. False on
    // time-out. For wrappers such as LogCapture.
    using Predicate = std::function<bool(const std::vector<RecordedConnection>&)>;
    bool WaitUntil(const Predicate& done, std::chrono::milliseconds timeout) const;

  private:
    void Serve();

    std::uint32_t m_createError = 0;
    std::unique_ptr<platform::PipeListener> m_listener;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::vector<RecordedConnection> m_connections;
    std::vector<std::thread> m_threads;
};

}  // namespace testing_support
