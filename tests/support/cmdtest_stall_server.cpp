/*
 * Occupies a pipe without reading from it. A thread accepts up to m_accepts connections and keeps
 * them in m_held, while TakeEveryPlace() fills the remaining places with clients of its own. The
 * mutex guards m_held only; m_clients is used without it.
 */
#include "support/cmdtest_stall_server.h"

#include <string>
#include <utility>

namespace testing_support {

namespace {

// Long enough for a free place to be found, short enough to keep tests quick.
constexpr std::uint32_t kPlaceWaitMs = 200;
// No pipe of ours has more places than this.
constexpr std::size_t kMostPlaces = 64;

}  // namespace

StallServer::StallServer(const wchar_t* shortName, int instances, int accepts)
    : m_name(shortName), m_accepts(accepts) {
    m_listener = platform::PipeListener::Create(shortName, instances);
    // With accepts at 0 the pipe exists but no thread takes clients from it.
    if (!m_listener || accepts == 0) return;
    m_thread = std::thread([this] {
        for (int i = 0; i < m_accepts; ++i) {
            std::unique_ptr<platform::PipeConnection> connection = m_listener->Accept();
            if (!connection) return;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_held.push_back(std::move(connection));
        }
    });
}

StallServer::~StallServer() {
    m_clients.clear();
    if (m_listener) m_listener->Shutdown();
    if (m_thread.joinable()) m_thread.join();
    std::lock_guard<std::mutex> lock(m_mutex);
    // Done after the join, when the thread can add no more connections.
    m_held.clear();
}

std::size_t StallServer::TakeEveryPlace() {
    while (m_clients.size() < kMostPlaces) {
        // Each client gets a fresh deadline; the first that cannot connect within it ends the
        // loop.
        auto client = std::make_unique<CPipeClient>(platform::Deadline::After(kPlaceWaitMs));
        if (!client->Init(m_name.c_str())) break;
        m_clients.push_back(std::move(client));
    }
    return m_clients.size();
}

std::size_t StallServer::Accepted() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_held.size();
}

}  // namespace testing_support
