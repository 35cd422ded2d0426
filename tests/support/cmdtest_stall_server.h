// A server that owns a pipe name and never reads: it accepts up to `accepts`
// clients (0: none at all) and holds their connections until it goes away.
// Writers to it stall once the pipe's buffer is full, and once its instances
// and backlog are taken, newcomers find the pipe busy.
//
//   StallServer squatter(L"Log_ServerNamePipe", 2, 2);
//   ASSERT_TRUE(squatter.Ok());
//   squatter.TakeEveryPlace();   // the pipe is busy for everyone else now
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pipe/CPipeClient.h"
#include "platform/pipe_listener.h"

namespace testing_support {

class StallServer {
  public:
    StallServer(const wchar_t* shortName, int instances, int accepts);
    ~StallServer();
    StallServer(const StallServer&) = delete;
    StallServer& operator=(const StallServer&) = delete;

    bool Ok() const { return m_listener != nullptr; }

    // Connects clients of its own (which write nothing) until one more could
    // not connect within a short wait: every instance (Windows) or place in
    // the backlog (POSIX) is then taken. Returns how many it holds.
    std::size_t TakeEveryPlace();

    // Connections accepted so far.
    std::size_t Accepted() const;

  private:
    std::wstring m_name;
    int m_accepts;
    std::unique_ptr<platform::PipeListener> m_listener;
    mutable std::mutex m_mutex;
    std::vector<std::unique_ptr<platform::PipeConnection>> m_held;
    std::vector<std::unique_ptr<CPipeClient>> m_clients;
    std::thread m_thread;
};

}  // namespace testing_support
