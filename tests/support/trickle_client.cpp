/*
 * Runs the slow client on a thread of its own, started by the constructor and joined by the
 * destructor. The thread moves m_state on and the waiting methods watch it; one mutex guards
 * m_state and m_stop, and one condition variable announces both.
 */
#include "support/trickle_client.h"

#include <cstdint>
#include <utility>

#include "pipe/CPipeClient.h"

namespace testing_support {

// The thread starts in the initialiser list, so m_thread must stay the last member. Only the
// pointer shortName is captured: its text must outlive the connecting.
TrickleClient::TrickleClient(const wchar_t* shortName, std::string bytes,
                             std::chrono::milliseconds pause)
    : m_bytes(std::move(bytes)), m_pause(pause), m_thread([this, shortName] { Run(shortName); }) {}

TrickleClient::~TrickleClient() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_cv.notify_all();
    m_thread.join();
}

bool TrickleClient::WaitConnected(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait_for(lock, timeout, [this] { return m_state != State::kConnecting; });
    // A dropped client was connected first, so it counts; a timeout gives false.
    return m_state == State::kConnected || m_state == State::kDropped;
}

bool TrickleClient::WaitDropped(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [this] { return m_state == State::kDropped; });
}

void TrickleClient::Run(const wchar_t* shortName) {
    CPipeClient client;
    const bool connected = client.Init(shortName);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_state = connected ? State::kConnected : State::kFailed;
    m_cv.notify_all();
    for (std::size_t i = 0; connected && !m_stop && i < m_bytes.size(); ++i) {
        // The lock is released for the write, so a slow pipe does not hold up the waiting methods.
        lock.unlock();
        std::uint32_t one = 1;
        const bool ok = client.Write(m_bytes.data() + i, &one);
        lock.lock();
        if (!ok) {
            m_state = State::kDropped;
            m_cv.notify_all();
            return;
        }
        m_written.fetch_add(1);
        m_cv.wait_for(lock, m_pause, [this] { return m_stop; });
    }
    // All written: hold the connection without a word.
    m_cv.wait(lock, [this] { return m_stop; });
}

}  // namespace testing_support
