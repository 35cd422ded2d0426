/*
 * Captures log messages with two threads joined by a queue: AcceptAll() queues connections as
 * clients arrive, and ReadAll() reads each to its end, decodes it and stores the line. One mutex
 * guards the queue, the lines and the done flag, and one condition variable serves both the reader
 * and WaitForText().
 */
#include "support/cmdtest_ordered_logs.h"

#include "liblogclient/logcl_command.h"

namespace testing_support {

OrderedLogCapture::OrderedLogCapture() {
    m_listener = platform::PipeListener::Create(kLogServerPipeName, kOrderedLogCapacity);
    if (!m_listener) return;
    m_acceptor = std::thread([this] { AcceptAll(); });
    m_reader = std::thread([this] { ReadAll(); });
}

OrderedLogCapture::~OrderedLogCapture() {
    if (!m_listener) return;
    // Shutdown ends the accept loop, which then sets m_acceptDone; the reader needs that flag to
    // finish.
    m_listener->Shutdown();
    m_acceptor.join();
    m_reader.join();
}

void OrderedLogCapture::AcceptAll() {
    while (std::unique_ptr<platform::PipeConnection> connection = m_listener->Accept()) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back(std::move(connection));
        m_cv.notify_all();
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_acceptDone = true;
    m_cv.notify_all();
}

void OrderedLogCapture::ReadAll() {
    for (;;) {
        std::unique_ptr<platform::PipeConnection> connection;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_cv.wait(lock, [this] { return !m_queue.empty() || m_acceptDone; });
            // An empty queue here means accepting is over. Connections still queued at shutdown
            // are read first.
            if (m_queue.empty()) return;
            connection = std::move(m_queue.front());
            m_queue.pop_front();
        }
        std::string bytes;
        // Read without the lock, so a slow client holds up neither the acceptor nor callers of
        // Lines().
        std::string piece;
        while (connection->ReadMessage(piece)) bytes += piece;
        LogLine line;
        DecodeLogWrite(bytes, &line);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_finished.push_back(std::move(connection));
        m_lines.push_back(std::move(line));
        m_cv.notify_all();
    }
}

std::vector<LogLine> OrderedLogCapture::Lines() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

void OrderedLogCapture::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
}

bool OrderedLogCapture::WaitForText(const std::wstring& part,
                                    std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The condition is checked before waiting, so a line that has already arrived counts at once.
    return m_cv.wait_for(lock, timeout, [&] {
        for (const LogLine& line : m_lines) {
            if (line.decoded && line.text.find(part) != std::wstring::npos) return true;
        }
        return false;
    });
}

}  // namespace testing_support
