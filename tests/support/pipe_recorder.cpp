/*
 * Serves a named pipe from several threads and stores what each client sent. Each thread accepts a
 * client, collects its messages without the lock, and adds the finished record to the shared list
 * under m_mutex. Waiting callers sleep on m_cv and test the list again after each arrival.
 */
#include "support/pipe_recorder.h"

#include <utility>

namespace testing_support {

std::string RecordedConnection::Bytes() const {
    std::string all;
    for (const std::string& m : messages) all += m;
    return all;
}

std::vector<std::size_t> RecordedConnection::Sizes() const {
    std::vector<std::size_t> sizes;
    sizes.reserve(messages.size());
    for (const std::string& m : messages) sizes.push_back(m.size());
    return sizes;
}

PipeRecorder::PipeRecorder(const wchar_t* shortName, int instances) {
    m_listener = platform::PipeListener::Create(shortName, instances);
    if (m_listener == nullptr) {
        // The error is fetched before other calls can replace it; no threads are started on this
        // path.
        m_createError = platform::LastError();
        return;
    }
    for (int i = 0; i < instances; ++i) m_threads.emplace_back([this] { Serve(); });
}

PipeRecorder::~PipeRecorder() {
    // Shutdown must precede the joins: a serving thread leaves its loop only when Accept returns
    // null.
    if (m_listener != nullptr) m_listener->Shutdown();
    for (std::thread& t : m_threads) t.join();
}

void PipeRecorder::Serve() {
    while (std::unique_ptr<platform::PipeConnection> conn = m_listener->Accept()) {
        RecordedConnection received;
        std::string message;
        while (conn->ReadMessage(message)) received.messages.push_back(std::move(message));
        conn.reset();  // frees the instance before anyone is told
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connections.push_back(std::move(received));
        m_cv.notify_all();
    }
}

bool PipeRecorder::WaitForConnections(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The condition is tested before sleeping, so connections that already arrived count, and n =
    // 0 returns true at once.
    return m_cv.wait_for(lock, timeout, [&] { return m_connections.size() >= n; });
}

std::vector<RecordedConnection> PipeRecorder::Connections() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns a copy, so the caller can read it while the threads keep adding.
    return m_connections;
}

std::size_t PipeRecorder::ConnectionCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections.size();
}

void PipeRecorder::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connections.clear();
}

bool PipeRecorder::WaitUntil(const Predicate& done, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    // done runs with m_mutex held and must not call the recorder's locking methods, as the mutex
    // is not recursive.
    return m_cv.wait_for(lock, timeout, [&] { return done(m_connections); });
}

}  // namespace testing_support
