// The peers' serving structure on a real pipe: every way a client can hold a
// connection ends within its bound, and slow clients cannot keep others out.
// Bounds are shortened here; the peers' own are held to their constants by
// the peer tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/pipe_server.h"
#include "pipe/CPipeClient.h"
#include "platform/pipe_listener.h"
#include "support/trickle_client.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing_support::TrickleClient;
using tools::ConnectionEnd;
using tools::PipeServer;
using tools::ReceivedMessage;

constexpr const wchar_t* kPipe = L"cmpexa_test_pipe_server";
// A generous limit on waits for what should happen at once or at a bound.
constexpr auto kSlack = 3000ms;

std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What the handler was given, with when.
struct Handled {
    ReceivedMessage message;
    std::int64_t atMs = 0;
};

// A PipeServer on kPipe that records what it hands on.
class Served {
  public:
    explicit Served(const PipeServer::Settings& settings)
        : m_listener(platform::PipeListener::Create(kPipe, settings.maxConnections)) {
        if (m_listener == nullptr) return;
        m_server = std::make_unique<PipeServer>(*m_listener, settings,
                                                [this](ReceivedMessage& m) { Record(m); });
        m_server->Start();
    }
    ~Served() {
        if (m_server != nullptr) m_server->Stop();
    }
    bool Ok() const { return m_server != nullptr; }

    // Waits until a message that pred accepts was handed on; false after timeout.
    bool WaitFor(const std::function<bool(const ReceivedMessage&)>& pred,
                 std::chrono::milliseconds timeout, Handled* found = nullptr) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [&] {
            for (const Handled& h : m_handled) {
                if (!pred(h.message)) continue;
                if (found != nullptr) *found = h;
                return true;
            }
            return false;
        });
    }
    std::size_t Count(ConnectionEnd end) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::size_t n = 0;
        for (const Handled& h : m_handled) n += h.message.end == end ? 1 : 0;
        return n;
    }

  private:
    void Record(ReceivedMessage& m) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_handled.push_back({m, NowMs()});
        m_cv.notify_all();
    }

    std::unique_ptr<platform::PipeListener> m_listener;
    std::unique_ptr<PipeServer> m_server;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Handled> m_handled;
};

bool Send(const std::string& bytes) {
    CPipeClient client;
    std::uint32_t size = static_cast<std::uint32_t>(bytes.size());
    return client.Init(kPipe) && client.Write(bytes.data(), &size);
}

PipeServer::Settings ShortBounds(int maxConnections) {
    PipeServer::Settings s;
    s.maxConnections = maxConnections;
    s.maxBytes = 4096;
    s.bounds = {300, 700, 1200, 1000};
    return s;
}

// The peers' own bounds, at a cap of maxConnections.
PipeServer::Settings PeerBounds(int maxConnections) {
    PipeServer::Settings s = ShortBounds(maxConnections);
    s.bounds = tools::kConnectionBounds;
    return s;
}

// Sends a legitimate message and waits until it is handed on.
bool SendLegitimate(Served& served, Handled* got) {
    return Send("legitimate") &&
           served.WaitFor([](const ReceivedMessage& m) { return m.bytes == "legitimate"; }, kSlack,
                          got);
}

auto Ended(ConnectionEnd end) {
    return [end](const ReceivedMessage& m) { return m.end == end; };
}

// One client's way of holding its connection, and how the server must end it:
// not before the bound that applies (measured from the client's first byte,
// or from its connect when it sends none), and not long after.
struct HoldCase {
    const char* name;
    std::string bytes;
    std::chrono::milliseconds pause;  // between two bytes
    ConnectionEnd expected;
    std::int64_t boundMs;
};

TEST(PipeServerBounds, EachWayOfHoldingAConnectionEndsAtItsBound) {
    const PipeServer::Settings settings = ShortBounds(4);
    const std::vector<HoldCase> cases = {
        {"idle", "", 0ms, ConnectionEnd::kIdle, settings.bounds.idleMs},
        // One byte, then silence: the pause bound, well inside the whole bound.
        {"stalled", "x", 0ms, ConnectionEnd::kStalled, settings.bounds.stallMs},
        // A byte every 250 ms never pauses for the stall bound, but misses the
        // whole message's bound (1200 ms and 1 ms per KiB).
        {"trickling", std::string(64, 'x'), 250ms, ConnectionEnd::kTooSlow,
         settings.bounds.wholeMs},
    };
    for (const HoldCase& c : cases) {
        SCOPED_TRACE(c.name);
        Served served(settings);
        ASSERT_TRUE(served.Ok());
        const std::int64_t start = NowMs();
        TrickleClient client(kPipe, c.bytes, c.pause);
        ASSERT_TRUE(client.WaitConnected(kSlack));
        Handled got;
        ASSERT_TRUE(
            served.WaitFor(Ended(c.expected), std::chrono::milliseconds(c.boundMs) + kSlack, &got));
        EXPECT_GE(got.atMs - start, c.boundMs);
        EXPECT_TRUE(got.message.bytes.empty());
        if (c.expected == ConnectionEnd::kTooSlow) {
            EXPECT_TRUE(client.WaitDropped(kSlack)) << "the client still holds its connection";
        }
    }
}

TEST(PipeServerBounds, DroppedSentencesNameTheBoundInForce) {
    const PipeServer::Settings settings = ShortBounds(2);
    Served served(settings);
    ASSERT_TRUE(served.Ok());
    TrickleClient idle(kPipe, "", 0ms);
    TrickleClient trickling(kPipe, std::string(64, 'x'), 250ms);
    Handled gotIdle;
    Handled gotSlow;
    ASSERT_TRUE(served.WaitFor(Ended(ConnectionEnd::kIdle), kSlack, &gotIdle));
    ASSERT_TRUE(served.WaitFor(Ended(ConnectionEnd::kTooSlow), kSlack, &gotSlow));
    EXPECT_EQ(gotIdle.message.dropped, "nothing sent for 300 ms");
    EXPECT_THAT(gotSlow.message.dropped,
                HasSubstr("not complete within 1200 ms of its first byte and 1 s more per MiB"));
    EXPECT_THAT(
        gotSlow.message.dropped,
        HasSubstr("too slow: " + std::to_string(gotSlow.message.received) + " bytes in 1."));
}

TEST(PipeServerBounds, AWholeMessageIsHandedOnWithItsSender) {
    PipeServer::Settings settings = ShortBounds(2);
    settings.askSender = true;
    Served served(settings);
    ASSERT_TRUE(served.Ok());
    const std::string bytes(3000, 'm');  // three pieces
    ASSERT_TRUE(Send(bytes));
    Handled got;
    ASSERT_TRUE(served.WaitFor(Ended(ConnectionEnd::kComplete), kSlack, &got));
    EXPECT_EQ(got.message.bytes, bytes);
    EXPECT_TRUE(got.message.sender.Known());
    EXPECT_TRUE(got.message.dropped.empty());
}

// Past maxBytes: ended at once, or read to its end keeping nothing.
TEST(PipeServerBounds, AMessagePastTheSizeBoundIsRefused) {
    for (const bool drain : {false, true}) {
        SCOPED_TRACE(drain ? "drained" : "ended");
        PipeServer::Settings settings = ShortBounds(2);
        settings.drainOversized = drain;
        Served served(settings);
        ASSERT_TRUE(served.Ok());
        const std::string bytes(settings.maxBytes + 1, 'm');
        const bool sent = Send(bytes);
        if (drain) {
            EXPECT_TRUE(sent);  // an ended connection may fail the client's write
        }
        Handled got;
        ASSERT_TRUE(served.WaitFor(Ended(ConnectionEnd::kTooLong), kSlack, &got));
        EXPECT_TRUE(got.message.bytes.empty());
        if (drain) {
            EXPECT_EQ(got.message.received, bytes.size());
        }
    }
}

// ---- slow clients beside legitimate ones ---------------------------------

// Sixteen clients that trickle a byte every 4 s: threads are made for them,
// and a legitimate message still gets through at once.
TEST(PipeServerStarvation, SixteenTricklingClientsDoNotKeepOthersOut) {
    Served served(PeerBounds(64));
    ASSERT_TRUE(served.Ok());
    std::vector<std::unique_ptr<TrickleClient>> slow;
    for (int i = 0; i < 16; ++i) {
        slow.push_back(std::make_unique<TrickleClient>(kPipe, std::string(8, 's'), 4000ms));
    }
    for (auto& c : slow) ASSERT_TRUE(c->WaitConnected(kSlack));
    const std::int64_t start = NowMs();
    Handled got;
    ASSERT_TRUE(SendLegitimate(served, &got));
    // Well before any of them could be dropped (10 s after its first byte).
    EXPECT_LT(got.atMs - start, 5000) << "served only after a slow client was dropped";
    EXPECT_EQ(served.Count(ConnectionEnd::kDisplaced), 0u);
}

// Every instance taken, by three tricklers and one client that sent a piece
// and paused: the slowest trickler is dropped to let a legitimate client in,
// and the client that paused is not (its pause has a bound of its own).
TEST(PipeServerStarvation, AtTheCapTheSlowestConnectionMakesRoom) {
    Served served(PeerBounds(4));
    ASSERT_TRUE(served.Ok());
    std::vector<std::unique_ptr<TrickleClient>> holders;
    holders.push_back(std::make_unique<TrickleClient>(kPipe, std::string(1024, 'p'), 0ms));
    for (int i = 0; i < 3; ++i) {
        holders.push_back(std::make_unique<TrickleClient>(kPipe, std::string(64, 's'), 250ms));
    }
    for (auto& c : holders) ASSERT_TRUE(c->WaitConnected(kSlack));
    // The first holder writes its bytes as fast as it can, then holds on.
    std::this_thread::sleep_for(300ms);
    const std::int64_t start = NowMs();
    Handled got;
    ASSERT_TRUE(SendLegitimate(served, &got));
    EXPECT_GE(got.atMs - start, static_cast<std::int64_t>(tools::kSlowAfterMs) - 300);
    Handled displaced;
    ASSERT_TRUE(served.WaitFor(Ended(ConnectionEnd::kDisplaced), 0ms, &displaced));
    EXPECT_LT(displaced.message.received, 64u) << "a trickler, not the client that paused";
    EXPECT_THAT(displaced.message.dropped, HasSubstr("too slow while every instance was taken"));
    EXPECT_EQ(served.Count(ConnectionEnd::kStalled), 0u);
}

}  // namespace
