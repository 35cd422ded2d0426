#include "common/pipe_server.h"

#include <chrono>
#include <cstdio>
#include <system_error>
#include <utility>

#include "platform/process.h"

namespace tools {
namespace {

constexpr std::uint64_t kMiB = 1u << 20;
// After a failed accept that was no shutdown (out of descriptors, say).
constexpr std::uint32_t kAcceptRetryMs = 100;

std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// "2 s" for whole seconds, "250 ms" otherwise.
std::string Duration(std::uint64_t ms) {
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// "3.2 s": tenths of a second.
std::string Elapsed(std::uint64_t ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%llu.%llu s", static_cast<unsigned long long>(ms / 1000),
                  static_cast<unsigned long long>(ms % 1000 / 100));
    return text;
}

std::string DroppedSentence(const ReceivedMessage& message, const ConnectionBounds& bounds) {
    switch (message.end) {
        case ConnectionEnd::kIdle:
            return "nothing sent for " + Duration(bounds.idleMs);
        case ConnectionEnd::kStalled:
            return "stalled for " + Duration(bounds.stallMs) + " in the middle of a message";
        case ConnectionEnd::kTooSlow:
            return "too slow: " + std::to_string(message.received) + " bytes in " +
                   Elapsed(message.elapsedMs) + ", not complete within " +
                   Duration(bounds.wholeMs) + " of its first byte and " +
                   Duration(bounds.wholeMsPerMiB) + " more per MiB";
        case ConnectionEnd::kDisplaced:
            return "too slow while every instance was taken: " + std::to_string(message.received) +
                   " bytes in " + Elapsed(message.elapsedMs);
        case ConnectionEnd::kComplete:
        case ConnectionEnd::kTooLong:
            break;
    }
    return "";
}

}  // namespace

// What a serving thread shows of its connection, so that the supervisor can
// find the slowest and end it. The mutex guards the connection pointer
// against its end; the counters are the thread's own and read loosely.
struct PipeServer::Slot {
    std::mutex mutex;
    platform::PipeConnection* connection = nullptr;
    std::uint64_t serial = 0;  // which connection of this slot it is
    std::atomic<std::int64_t> firstByteMs{-1};
    std::atomic<std::uint64_t> received{0};
    std::atomic<bool> displaced{false};

    void Attach(platform::PipeConnection* c) {
        firstByteMs.store(-1, std::memory_order_relaxed);
        received.store(0, std::memory_order_relaxed);
        displaced.store(false, std::memory_order_relaxed);
        std::lock_guard<std::mutex> lock(mutex);
        connection = c;
        ++serial;
    }
    void Detach() {
        std::lock_guard<std::mutex> lock(mutex);
        connection = nullptr;
    }
};

PipeServer::PipeServer(platform::PipeListener& listener, const Settings& settings, Handler handler)
    : m_listener(listener),
      m_settings(settings),
      m_handler(std::move(handler)),
      m_slots(std::make_unique<Slot[]>(
          static_cast<std::size_t>(settings.maxConnections > 0 ? settings.maxConnections : 1))) {}

PipeServer::~PipeServer() {
    Stop();
}

void PipeServer::Start() {
    m_supervisor = std::thread([this] { Supervise(); });
    NeedAcceptor();
}

void PipeServer::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_growMutex);
        if (m_stopping.exchange(true)) return;
    }
    m_listener.Shutdown();
    {
        std::lock_guard<std::mutex> lock(m_superviseMutex);
        m_superviseCv.notify_all();
    }
    if (m_supervisor.joinable()) m_supervisor.join();
    // No thread is added once m_stopping is set.
    for (std::thread& t : m_threads) t.join();
}

void PipeServer::Work(Slot& slot) {
    for (;;) {
        std::unique_ptr<platform::PipeConnection> connection = m_listener.Accept();
        if (connection == nullptr) {
            if (m_stopping.load()) return;
            platform::SleepMs(kAcceptRetryMs);
            continue;
        }
        // The last thread that was waiting for a client took one.
        if (m_idle.fetch_sub(1) == 1) NeedAcceptor();
        slot.Attach(connection.get());
        ReceivedMessage message = Receive(*connection, slot);
        slot.Detach();
        connection.reset();  // frees the instance before the message is handled
        m_handling.fetch_add(1);
        m_handler(message);
        // Idle first: the two never read zero together while it is on its way back.
        m_idle.fetch_add(1);
        m_handling.fetch_sub(1);
    }
}

ReceivedMessage PipeServer::Receive(platform::PipeConnection& connection, Slot& slot) const {
    const ConnectionBounds& bounds = m_settings.bounds;
    ReceivedMessage message;
    std::string piece;
    bool any = false;
    bool tooLong = false;
    std::int64_t firstByte = 0;
    const auto end = [&](ConnectionEnd how) {
        message.end = how;
        if (how != ConnectionEnd::kComplete) std::string().swap(message.bytes);
        if (any) message.elapsedMs = static_cast<std::uint64_t>(NowMs() - firstByte);
        message.dropped = DroppedSentence(message, bounds);
        return std::move(message);
    };
    for (;;) {
        std::uint32_t wait = bounds.idleMs;
        ConnectionEnd ifSilent = ConnectionEnd::kIdle;
        if (any) {
            const std::int64_t due =
                firstByte + bounds.wholeMs +
                static_cast<std::int64_t>(message.received * bounds.wholeMsPerMiB / kMiB);
            const std::int64_t left = due - NowMs();
            if (left <= 0) return end(ConnectionEnd::kTooSlow);
            wait = bounds.stallMs;
            ifSilent = ConnectionEnd::kStalled;
            if (left < bounds.stallMs) {
                wait = static_cast<std::uint32_t>(left);
                ifSilent = ConnectionEnd::kTooSlow;
            }
        }
        switch (connection.ReadMessageWithin(piece, wait)) {
            case platform::PipeReadResult::kMessage:
                break;
            case platform::PipeReadResult::kTimedOut:
                return end(ifSilent);
            case platform::PipeReadResult::kEnd:
                if (slot.displaced.load()) return end(ConnectionEnd::kDisplaced);
                if (tooLong) return end(ConnectionEnd::kTooLong);
                message.completedAt = std::chrono::system_clock::now();
                if (m_settings.askSender) message.senderPid = connection.SenderProcessId();
                return end(ConnectionEnd::kComplete);
        }
        if (!any) {
            any = true;
            firstByte = NowMs();
            slot.firstByteMs.store(firstByte, std::memory_order_relaxed);
        }
        message.received += piece.size();
        slot.received.store(message.received, std::memory_order_relaxed);
        if (!tooLong && piece.size() > m_settings.maxBytes - message.bytes.size()) {
            if (!m_settings.drainOversized) return end(ConnectionEnd::kTooLong);
            tooLong = true;  // read on to its end, keeping nothing
            std::string().swap(message.bytes);
        }
        if (tooLong) continue;
        if (message.bytes.empty()) {
            // A pipe tells its client's user only once a message was read.
            if (m_settings.askSender) message.sender = connection.Sender();
            message.bytes.swap(piece);  // the first piece is kept as it came
            continue;
        }
        message.bytes += piece;
    }
}

// A thread took the last client anyone was waiting for. Unless another one
// is waiting again, start one more: clients are taken at once even while the
// threads that read the last ones are still handling them (a slow output must
// not make the log lines behind it miss their bound). At the cap, tell the
// supervisor, which frees a thread when every one holds a connection.
void PipeServer::NeedAcceptor() {
    std::lock_guard<std::mutex> lock(m_growMutex);
    if (m_stopping.load() || m_idle.load() > 0) return;
    const std::size_t index = m_threads.size();
    if (index < static_cast<std::size_t>(m_settings.maxConnections)) {
        m_idle.fetch_add(1);
        try {
            m_threads.emplace_back([this, index] { Work(m_slots[index]); });
            return;
        } catch (const std::system_error&) {
            m_idle.fetch_sub(1);  // the system has no thread for us now; as at the cap
        }
    }
    std::lock_guard<std::mutex> supervise(m_superviseMutex);
    m_atCap = true;
    m_superviseCv.notify_one();
}

bool PipeServer::AllHoldConnections() const {
    return m_idle.load() == 0 && m_handling.load() == 0;
}

void PipeServer::Supervise() {
    std::unique_lock<std::mutex> lock(m_superviseMutex);
    for (;;) {
        m_superviseCv.wait(lock, [this] { return m_stopping.load() || m_atCap; });
        if (m_stopping.load()) return;
        m_atCap = false;
        while (!m_stopping.load() && AllHoldConnections()) {
            lock.unlock();
            DisplaceSlowest();
            lock.lock();
            m_superviseCv.wait_for(lock, std::chrono::milliseconds(kDisplacePauseMs),
                                   [this] { return m_stopping.load(); });
        }
    }
}

void PipeServer::DisplaceSlowest() {
    const std::int64_t now = NowMs();
    Slot* slowest = nullptr;
    std::uint64_t slowestSerial = 0;
    double slowestRate = 0;
    const auto count = static_cast<std::size_t>(m_settings.maxConnections);
    for (std::size_t i = 0; i < count; ++i) {
        Slot& slot = m_slots[i];
        std::lock_guard<std::mutex> lock(slot.mutex);
        const std::int64_t first = slot.firstByteMs.load(std::memory_order_relaxed);
        if (slot.connection == nullptr || first < 0 || now - first < kSlowAfterMs) continue;
        const double rate = static_cast<double>(slot.received.load(std::memory_order_relaxed)) *
                            1000.0 / static_cast<double>(now - first);
        if (rate >= kSlowBytesPerSecond || (slowest != nullptr && rate >= slowestRate)) continue;
        slowest = &slot;
        slowestSerial = slot.serial;
        slowestRate = rate;
    }
    if (slowest == nullptr) return;
    std::lock_guard<std::mutex> lock(slowest->mutex);
    // It may have ended meanwhile; then a thread is free anyway.
    if (slowest->connection == nullptr || slowest->serial != slowestSerial) return;
    slowest->displaced.store(true);
    slowest->connection->Cancel();
}

}  // namespace tools
