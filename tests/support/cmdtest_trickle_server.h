// A server that takes its client's data slowly: it accepts one client and
// reads one pipe message every `everyMs` milliseconds, as a command manager
// starved of time would. Each piece arrives well inside the stall limit, so
// only a bound on the whole call can end a long message early.
//
//   TrickleServer manager(L"Global\\PexaModuleCommandManager", 50);
//   ASSERT_TRUE(manager.Ok());
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "platform/pipe_listener.h"

namespace testing_support {

class TrickleServer {
  public:
    TrickleServer(const wchar_t* shortName, std::uint32_t everyMs);
    ~TrickleServer();
    TrickleServer(const TrickleServer&) = delete;
    TrickleServer& operator=(const TrickleServer&) = delete;

    bool Ok() const { return m_listener != nullptr; }
    // Pipe messages read so far.
    std::size_t MessagesRead() const { return m_read.load(); }

  private:
    void Serve();

    std::unique_ptr<platform::PipeListener> m_listener;
    std::uint32_t m_everyMs;
    std::atomic<std::size_t> m_read{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace testing_support
