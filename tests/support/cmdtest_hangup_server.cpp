#include "support/cmdtest_hangup_server.h"

#include <string>

namespace testing_support {

HangUpServer::HangUpServer(const wchar_t* shortName, std::size_t messagesBeforeHangUp)
    : m_limit(messagesBeforeHangUp) {
    std::uint32_t error = 0;
    m_listener = platform::PipeListener::Create(shortName, 1, &error);
    if (!m_listener) return;
    m_thread = std::thread([this] {
        std::unique_ptr<platform::PipeConnection> connection = m_listener->Accept();
        if (!connection) return;
        std::string piece;
        while (m_read.load() < m_limit && connection->ReadMessage(piece)) ++m_read;
        // Dropping the connection closes the server's end.
    });
}

HangUpServer::~HangUpServer() {
    if (m_listener) m_listener->Shutdown();
    if (m_thread.joinable()) m_thread.join();
}

}  // namespace testing_support
