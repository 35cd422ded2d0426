/*
 * Runs one background thread that accepts a single client, reads up to m_limit messages and drops
 * the connection. The thread reports through two atomics, which the test's thread reads without a
 * lock.
 */
#include "support/cmdtest_hangup_server.h"

#include <string>

namespace testing_support {

HangUpServer::HangUpServer(const wchar_t* shortName, std::size_t messagesBeforeHangUp)
    : m_limit(messagesBeforeHangUp) {
    m_listener = platform::PipeListener::Create(shortName, 1);
    if (!m_listener) return;
    m_thread = std::thread([this] {
        std::unique_ptr<platform::PipeConnection> connection = m_listener->Accept();
        if (!connection) return;
        std::string piece;
        while (m_read.load() < m_limit && connection->ReadMessage(piece)) ++m_read;
        // Dropping the connection closes the server's end.
        connection.reset();
        // Set only after the connection is gone, so whoever sees true knows the server's end has
        // been dropped.
        m_hungUp = true;
    });
}

bool HangUpServer::WaitForHangUp(std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!m_hungUp.load()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

HangUpServer::~HangUpServer() {
    // Shutdown comes before the join because the thread may still be waiting in Accept().
    if (m_listener) m_listener->Shutdown();
    if (m_thread.joinable()) m_thread.join();
}

}  // namespace testing_support
