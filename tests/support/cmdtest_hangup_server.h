// A server that accepts one client, reads a few of its pipe messages and then
// hangs up: the client's later writes fail, as when a command manager goes
// away in the middle of a long message.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "platform/pipe_listener.h"

namespace testing_support {

class HangUpServer {
  public:
    HangUpServer(const wchar_t* shortName, std::size_t messagesBeforeHangUp);
    ~HangUpServer();
    HangUpServer(const HangUpServer&) = delete;
    HangUpServer& operator=(const HangUpServer&) = delete;

    bool Ok() const { return m_listener != nullptr; }
    // Messages read before hanging up (valid once the client is done).
    std::size_t MessagesRead() const { return m_read.load(); }
    // Waits until the server has accepted a client and hung up on it.
    bool WaitForHangUp(std::chrono::milliseconds timeout) const;

  private:
    std::unique_ptr<platform::PipeListener> m_listener;
    std::size_t m_limit;
    std::atomic<std::size_t> m_read{0};
    std::atomic<bool> m_hungUp{false};
    std::thread m_thread;
};

}  // namespace testing_support
