// A log server for tests that check the order of log lines. One thread only
// accepts, and at once waits for the next client again, queueing each
// connection in the order the clients connected; a second thread reads the
// queued connections one after the other. Lines logged by one thread thus
// come out in the order they were logged. Finished connections are kept open
// until the capture goes away: on Windows, closing one makes the listener add
// a second waiting instance, and two waiting instances may take clients out
// of order. So one capture takes at most kOrderedLogCapacity lines. (Serving
// threads that each accept and read may finish out of order, and a lone
// thread that reads between accepts has no instance waiting, which on Windows
// can lose a client that connects meanwhile.)
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipe_listener.h"
#include "support/log_capture.h"

namespace testing_support {

inline constexpr int kOrderedLogCapacity = 250;

class OrderedLogCapture {
  public:
    OrderedLogCapture();
    ~OrderedLogCapture();
    OrderedLogCapture(const OrderedLogCapture&) = delete;
    OrderedLogCapture& operator=(const OrderedLogCapture&) = delete;

    bool Ok() const { return m_listener != nullptr; }

    // Every message so far, in arrival order (undecodable ones with decoded false).
    std::vector<LogLine> Lines() const;
    void Clear();
    // Waits for a decoded line whose text contains part.
    bool WaitForText(const std::wstring& part, std::chrono::milliseconds timeout) const;

  private:
    void AcceptAll();
    void ReadAll();

    std::unique_ptr<platform::PipeListener> m_listener;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::vector<LogLine> m_lines;
    std::deque<std::unique_ptr<platform::PipeConnection>> m_queue;
    std::vector<std::unique_ptr<platform::PipeConnection>> m_finished;
    bool m_acceptDone = false;
    std::thread m_acceptor;
    std::thread m_reader;
};

}  // namespace testing_support
