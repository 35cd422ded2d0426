// A slow client: connects to a pipe and writes its bytes one at a time, a
// pause apart, until they are all written (then it keeps the connection open
// without writing), a write fails (the server dropped it), or it is
// destroyed. Starts connecting at construction.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace testing_support {

class TrickleClient {
  public:
    TrickleClient(const wchar_t* shortName, std::string bytes, std::chrono::milliseconds pause);
    ~TrickleClient();
    TrickleClient(const TrickleClient&) = delete;
    TrickleClient& operator=(const TrickleClient&) = delete;

    // Waits until the connection is made (true) or failed.
    bool WaitConnected(std::chrono::milliseconds timeout);
    // Waits until a write fails: the server ended the connection (seen only
    // while there are bytes left to write).
    bool WaitDropped(std::chrono::milliseconds timeout);
    std::size_t BytesWritten() const { return m_written.load(); }

  private:
    void Run(const wchar_t* shortName);

    const std::string m_bytes;
    const std::chrono::milliseconds m_pause;
    std::atomic<std::size_t> m_written{0};
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    enum class State { kConnecting, kConnected, kFailed, kDropped } m_state = State::kConnecting;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace testing_support
