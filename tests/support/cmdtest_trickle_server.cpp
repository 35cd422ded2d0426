/*
 * Reads from a single client slowly, pausing m_everyMs before each read, so that a writer makes
 * progress but only at a trickle. One thread does the work and counts messages until the client
 * ends or m_stop is set.
 */
#include "support/cmdtest_trickle_server.h"

#include <chrono>
#include <string>

namespace testing_support {

namespace {

// How long one read waits for the next message before the loop looks again
// whether it should stop.
constexpr std::uint32_t kReadSliceMs = 100;

}  // namespace

TrickleServer::TrickleServer(const wchar_t* shortName, std::uint32_t everyMs) : m_everyMs(everyMs) {
    m_listener = platform::PipeListener::Create(shortName, 1);
    if (!m_listener) return;
    m_thread = std::thread([this] { Serve(); });
}

TrickleServer::~TrickleServer() {
    // Set before the join, as the loop looks at it once per round; a round lasts about m_everyMs
    // plus at most one read slice.
    m_stop = true;
    if (m_listener) m_listener->Shutdown();
    if (m_thread.joinable()) m_thread.join();
}

void TrickleServer::Serve() {
    std::unique_ptr<platform::PipeConnection> connection = m_listener->Accept();
    if (!connection) return;
    std::string piece;
    while (!m_stop.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(m_everyMs));
        switch (connection->ReadMessageWithin(piece, kReadSliceMs)) {
            case platform::PipeReadResult::kMessage:
                ++m_read;
                break;
            // A quiet client is not an error: the loop goes round and checks m_stop again.
            case platform::PipeReadResult::kTimedOut:
                break;
            case platform::PipeReadResult::kEnd:
                return;
        }
    }
}

}  // namespace testing_support
