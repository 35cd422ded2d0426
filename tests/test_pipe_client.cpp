// The write-only pipe client: path, connect and busy wait, pieces of at most
// 1024 bytes, short writes, the bounded retry when the system lacks
// resources, and closing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cwchar>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pipe/CPipeClient.h"
#include "platform/env.h"
#include "platform/error_codes.h"
#include "platform/named_pipe.h"
#include "platform/pipe_listener.h"
#include "support/cmdtest_stall_server.h"
#include "support/pipe_recorder.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing_support::PipeRecorder;

// Most tests here share this one pipe name, and a second listener on a name in use is refused, so
// each test must let go of its server before the next one starts.
constexpr const wchar_t* kPipe = L"cmpexa_test_pipe_client";
// An upper bound for things that should happen soon, not a pause: a wait returns as soon as its
// condition holds, and only a failing test takes the full ten seconds.
constexpr auto kWait = std::chrono::seconds(10);

// Byte i is (i * 31 + seed) mod 256, so the default seed gives 7, 38, 69 and so on. Two seeds
// below 256 differ at every position, which lets a test tell one sender's block from another's.
std::string Pattern(std::size_t n, unsigned seed = 7) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) & 0xFF);
    return s;
}

// Records each write the client asks for, and can cut, fail or refuse them.
class ScriptedEnv : public platform::EnvWrapper {
  public:
    // Wraps the system's Env, so a call that no field scripts goes on to a real pipe. With every
    // field left at 0 the class only records, except for SleepMs, which never sleeps.
    ScriptedEnv() : EnvWrapper(platform::Env::System()) {}

    bool PipeWrite(platform::Handle pipe, const void* data, std::uint32_t size,
                   std::uint32_t* written, const platform::Deadline& deadline) override {
        // Recorded before the failure and the cap below, so the list holds what the client asked
        // for, failed attempts included, and not what went out.
        requested.push_back(size);
        // The call is already in the list here, so its size is the 1-based number of this call.
        // With failuresLeft = 3, calls 1 to 3 fail and call 4 goes through; with failOnCall = 2,
        // call 1 goes through first.
        if (failuresLeft > 0 || static_cast<int>(requested.size()) == failOnCall) {
            if (failuresLeft > 0) --failuresLeft;
            platform::SetLastError(failWith);
            return false;
        }
        // Only the first call is cut. The wrapped write then sets written to the smaller count, so
        // the client sees a successful write that took less than it asked for.
        if (firstWriteCap != 0 && requested.size() == 1 && size > firstWriteCap) {
            size = firstWriteCap;  // a short write: the system took less
        }
        return EnvWrapper::PipeWrite(pipe, data, size, written, deadline);
    }
    platform::Handle PipeOpenForWrite(const wchar_t* fullPath,
                                      const platform::Deadline& deadline) override {
        // Opens that are about to be reported busy are recorded too, so the list counts attempts
        // and not connections.
        opened.push_back(fullPath);
        if (busyOpensLeft > 0) {
            --busyOpensLeft;
            platform::SetLastError(platform::kErrorPipeBusy);
            return platform::kNoHandle;
        }
        return EnvWrapper::PipeOpenForWrite(fullPath, deadline);
    }
    bool PipeWaitForInstance(const wchar_t* fullPath, const platform::Deadline& deadline) override {
        ++waits;
        // A wait that is not told to fail goes to the real system, so a test that only fakes busy
        // opens needs a real server with a free instance.
        if (waitFailsWith != 0) {
            platform::SetLastError(waitFailsWith);
            return false;
        }
        return EnvWrapper::PipeWaitForInstance(fullPath, deadline);
    }
    bool PipeSetMessageReadMode(platform::Handle pipe) override {
        ++modeCalls;
        // This comes after a real open, so a scripted failure here leaves the client holding an
        // open handle.
        if (modeFailsWith != 0) {
            platform::SetLastError(modeFailsWith);
            return false;
        }
        return EnvWrapper::PipeSetMessageReadMode(pipe);
    }
    void CloseHandle(platform::Handle h) override {
        closed.push_back(h);
        EnvWrapper::CloseHandle(h);
    }
    // Keeps the length of the pause without sleeping, so a test can use up every retry and take no
    // time over it.
    void SleepMs(std::uint32_t ms) override { sleeps.push_back(ms); }

    std::vector<std::uint32_t> requested;
    std::vector<std::wstring> opened;
    std::vector<platform::Handle> closed;
    std::vector<std::uint32_t> sleeps;
    int failuresLeft = 0;
    int failOnCall = 0;  // fail just this call (1-based), if not 0
    std::uint32_t failWith = 0;
    std::uint32_t firstWriteCap = 0;
    int busyOpensLeft = 0;
    int waits = 0;
    std::uint32_t waitFailsWith = 0;
    int modeCalls = 0;
    std::uint32_t modeFailsWith = 0;
};

// A short stall limit, so that a server that stops reading fails a write soon.
class ShortStallEnv : public platform::EnvWrapper {
  public:
    explicit ShortStallEnv(std::uint32_t limitMs)
        : EnvWrapper(platform::Env::System()), m_limitMs(limitMs) {}
    std::uint32_t PipeWriteStallLimitMs() override { return m_limitMs; }
    platform::Handle PipeOpenForWrite(const wchar_t* fullPath,
                                      const platform::Deadline& deadline) override {
        ++opens;
        return EnvWrapper::PipeOpenForWrite(fullPath, deadline);
    }
    std::atomic<int> opens{0};

  private:
    std::uint32_t m_limitMs;
};

// Uses the steady clock, so a change of the system time during a test cannot upset the limits
// checked against it.
double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class PipeClientTest : public ::testing::Test {
  protected:
    // A fatal failure in SetUp keeps the test body from running, so no test of this fixture goes
    // on without a working server.
    void SetUp() override { ASSERT_TRUE(server.Ok()) << "error " << server.CreateError(); }

    // Connects, writes block and closes; returns what the server received.
    testing_support::RecordedConnection SendBlock(const std::string& block, bool* ok,
                                                  std::uint32_t* size) {
        {
            // The inner block destroys the client, and so closes its end, before the wait for the
            // server's record. With the client still open, the server would not have seen the end
            // of the connection.
            CPipeClient client;
            EXPECT_TRUE(client.Init(kPipe));
            *size = static_cast<std::uint32_t>(block.size());
            *ok = client.Write(block.data(), size);
        }
        EXPECT_TRUE(server.WaitForConnections(1, kWait));
        // The wait above only notes a failure and goes on, so the list may be empty here. An empty
        // record then makes the caller's checks fail instead of reading past the end.
        const auto connections = server.Connections();
        return connections.empty() ? testing_support::RecordedConnection{} : connections[0];
    }

    // Each test gets a fixture of its own and so a fresh recorder. It is built before the test
    // body puts a scripted Env in place and destroyed after that Env is gone.
    PipeRecorder server{kPipe};
};

struct PieceCase {
    std::size_t size;
    std::vector<std::size_t> pieces;
};

class PipeClientPieces : public PipeClientTest, public ::testing::WithParamInterface<PieceCase> {};

TEST_P(PipeClientPieces, BlockArrivesInPiecesOfAtMost1024OnOneConnection) {
    const std::string block = Pattern(GetParam().size);
    bool ok = false;
    std::uint32_t size = 0;
    const auto received = SendBlock(block, &ok, &size);
    EXPECT_TRUE(ok);
    EXPECT_EQ(size, block.size());
    EXPECT_THAT(received.Sizes(), ElementsAreArray(GetParam().pieces));
    EXPECT_EQ(received.Bytes(), block);
    EXPECT_EQ(server.ConnectionCount(), 1u);
}

// The sizes sit around the limit: 1024 still fits one piece, 1025 leaves one byte for a second,
// and 3072 is three full pieces with no empty one after them. 2500 leaves 2500 - 2 * 1024 = 452.
INSTANTIATE_TEST_SUITE_P(Sizes, PipeClientPieces,
                         ::testing::Values(PieceCase{2500, {1024, 1024, 452}}, PieceCase{1, {1}},
                                           PieceCase{1024, {1024}}, PieceCase{1025, {1024, 1}},
                                           PieceCase{3072, {1024, 1024, 1024}}));

TEST_F(PipeClientTest, EmptyBlockMakesNoWriteAndSucceeds) {
    ScriptedEnv env;
    platform::ScopedEnv scoped(env);
    {
        CPipeClient client;
        ASSERT_TRUE(client.Init(kPipe));
        // The size alone makes the block empty, since the data pointer is valid. The server still
        // records a connection, one without messages, because Init connects before Write is
        // called.
        std::uint32_t size = 0;
        EXPECT_TRUE(client.Write("x", &size));
        EXPECT_EQ(size, 0u);
    }
    EXPECT_TRUE(env.requested.empty());
    ASSERT_TRUE(server.WaitForConnections(1, kWait));
    EXPECT_TRUE(server.Connections()[0].messages.empty());
}

TEST_F(PipeClientTest, ShortWriteContinuesFromFirstUnwrittenByte) {
    ScriptedEnv env;
    // After 1000 bytes, 1500 are left: one full piece of 1024 and then 476. A client that moved on
    // by the 1024 it asked for would lose bytes 1000 to 1023.
    env.firstWriteCap = 1000;
    platform::ScopedEnv scoped(env);
    const std::string block = Pattern(2500);
    bool ok = false;
    std::uint32_t size = 0;
    const auto received = SendBlock(block, &ok, &size);
    EXPECT_TRUE(ok);
    EXPECT_EQ(size, 2500u);
    // 1000 of the first 1024 went out; the rest follows from byte 1000.
    EXPECT_THAT(env.requested, ElementsAre(1024u, 1024u, 476u));
    EXPECT_THAT(received.Sizes(), ElementsAre(1000u, 1024u, 476u));
    EXPECT_EQ(received.Bytes(), block);
}

TEST_F(PipeClientTest, NoResourcesIsRetriedWithPausesThenSucceeds) {
    ScriptedEnv env;
    // Three failures use up the first three calls, so the piece passes on the fourth. Each failure
    // must be followed by one pause, and the retry must ask for the same 1024 bytes and not move
    // on.
    env.failuresLeft = 3;
    env.failWith = platform::kErrorNoSystemResources;
    platform::ScopedEnv scoped(env);
    const std::string block = Pattern(1500);
    bool ok = false;
    std::uint32_t size = 0;
    const auto received = SendBlock(block, &ok, &size);
    EXPECT_TRUE(ok);
    EXPECT_EQ(size, 1500u);
    // The same first piece, four times, then the rest.
    EXPECT_THAT(env.requested, ElementsAre(1024u, 1024u, 1024u, 1024u, 476u));
    EXPECT_THAT(env.sleeps, ElementsAre(kPipeNoResourcesPauseMs, kPipeNoResourcesPauseMs,
                                        kPipeNoResourcesPauseMs));
    EXPECT_EQ(received.Bytes(), block);
}

TEST_F(PipeClientTest, NoResourcesForeverFailsAfterTheBound) {
    ScriptedEnv env;
    // Far more failures than the client will ever try, so only its own bound can end the loop.
    env.failuresLeft = 1 << 30;
    env.failWith = platform::kErrorNoSystemResources;
    platform::ScopedEnv scoped(env);
    CPipeClient client;
    ASSERT_TRUE(client.Init(kPipe));
    const std::string block = Pattern(100);
    std::uint32_t size = 100;
    EXPECT_FALSE(client.Write(block.data(), &size));
    EXPECT_EQ(platform::LastError(), platform::kErrorNoSystemResources);
    EXPECT_EQ(size, 100u);
    // The first attempt is not a retry, hence the one more. The last failure is returned without a
    // pause, so there are as many pauses as retries.
    EXPECT_EQ(env.requested.size(), static_cast<std::size_t>(kPipeNoResourcesRetries) + 1);
    EXPECT_EQ(env.sleeps.size(), static_cast<std::size_t>(kPipeNoResourcesRetries));
}

TEST_F(PipeClientTest, OtherWriteErrorFailsAtOnceWithSizeUnchanged) {
    ScriptedEnv env;
    // Only the first call would fail, so a client that wrongly retried this error would succeed on
    // the second. A false result with one request shows that it did not.
    env.failuresLeft = 1;
    env.failWith = 232;  // ERROR_NO_DATA: the server closed its end
    platform::ScopedEnv scoped(env);
    CPipeClient client;
    ASSERT_TRUE(client.Init(kPipe));
    const std::string block = Pattern(2000);
    std::uint32_t size = 2000;
    EXPECT_FALSE(client.Write(block.data(), &size));
    EXPECT_EQ(platform::LastError(), 232u);
    EXPECT_EQ(size, 2000u);
    EXPECT_EQ(env.requested.size(), 1u);
    EXPECT_TRUE(env.sleeps.empty());
}

TEST_F(PipeClientTest, FailureAfterPartOfTheBlockLeavesSizeUnchanged) {
    ScriptedEnv env;
    // The pieces would be 1024, 1024 and 952. The first goes out and the second fails, yet size
    // keeps 3000: after a failure it does not tell how much the server received.
    env.failOnCall = 2;
    env.failWith = 109;  // ERROR_BROKEN_PIPE
    platform::ScopedEnv scoped(env);
    CPipeClient client;
    ASSERT_TRUE(client.Init(kPipe));
    const std::string block = Pattern(3000);
    std::uint32_t size = 3000;
    EXPECT_FALSE(client.Write(block.data(), &size));
    EXPECT_EQ(platform::LastError(), 109u);
    EXPECT_EQ(size, 3000u);
    EXPECT_EQ(env.requested.size(), 2u);
}

TEST_F(PipeClientTest, PathIsFormedFromTheShortName) {
    ScriptedEnv env;
    platform::ScopedEnv scoped(env);
    CPipeClient client;
    EXPECT_FALSE(client.Init(L"Log_ServerNamePipe"));
    // The full path is formed before the open and stays readable after Init has failed.
    EXPECT_STREQ(client.PipeName(), L"\\\\.\\pipe\\Log_ServerNamePipe");
    ASSERT_EQ(env.opened.size(), 1u);
    EXPECT_EQ(env.opened[0], L"\\\\.\\pipe\\Log_ServerNamePipe");
}

TEST_F(PipeClientTest, LongestShortNameFitsAndOneMoreIsRefusedWithoutAnOpen) {
    ScriptedEnv env;
    platform::ScopedEnv scoped(env);
    const std::wstring longest(250, L'a');
    {
        CPipeClient client;
        EXPECT_FALSE(client.Init(longest.c_str()));
        EXPECT_EQ(std::wcslen(client.PipeName()), 259u);
        EXPECT_EQ(env.opened.size(), 1u);
    }
    const std::wstring tooLong(251, L'a');
    CPipeClient client;
    EXPECT_FALSE(client.Init(tooLong.c_str()));
    EXPECT_EQ(platform::LastError(), 2u);
    EXPECT_EQ(env.opened.size(), 1u);  // no second open
}

TEST(PipeClientNoServer, InitFailsAtOnceWithFileNotFound) {
    ScriptedEnv env;
    platform::ScopedEnv scoped(env);
    CPipeClient client;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.Init(L"cmpexa_test_nobody_owns_this"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(platform::LastError(), 2u);
    EXPECT_EQ(platform::kErrorFileNotFound, 2u);
    EXPECT_EQ(env.opened.size(), 1u);
    // A missing pipe is not a busy one: Init waits only when the open reports busy, so there is
    // one open and no wait.
    EXPECT_EQ(env.waits, 0);
    EXPECT_EQ(client.Pipe(), platform::kNoHandle);
}

TEST(PipeClientBusy, BusyOpensWaitAndRetryUntilConnected) {
    PipeRecorder server(kPipe);
    ASSERT_TRUE(server.Ok());
    ScriptedEnv env;
    env.busyOpensLeft = 2;
    platform::ScopedEnv scoped(env);
    CPipeClient client;
    EXPECT_TRUE(client.Init(kPipe));
    // Two busy opens, each followed by a wait, and then the open that connects. The read mode is
    // set once, on the handle that was really opened.
    EXPECT_EQ(env.opened.size(), 3u);
    EXPECT_EQ(env.waits, 2);
    EXPECT_EQ(env.modeCalls, 1);
}

TEST(PipeClientBusy, FailedWaitEndsInitWithTheWaitsError) {
    ScriptedEnv env;
    // No server is needed, since the only open is answered as busy by the script. The failed wait
    // ends Init with its own error, 121, and not the busy error, and without a second open.
    env.busyOpensLeft = 1;
    env.waitFailsWith = 121;  // ERROR_SEM_TIMEOUT
    platform::ScopedEnv scoped(env);
    CPipeClient client;
    EXPECT_FALSE(client.Init(kPipe));
    EXPECT_EQ(platform::LastError(), 121u);
    EXPECT_EQ(env.opened.size(), 1u);
    EXPECT_EQ(env.modeCalls, 0);
}

// With the one instance taken (Windows: held by a connected client; POSIX: the
// one place in the backlog), a second client waits in Init and connects as
// soon as the instance is free again.
TEST(PipeClientBusy, InitWaitsForAFreeInstanceThenConnects) {
    auto listener = platform::PipeListener::Create(kPipe, 1);
    ASSERT_NE(listener, nullptr) << platform::LastError();

    // Held by pointer so that the test can close this client midway and free the instance.
    auto first = std::make_unique<CPipeClient>();
    ASSERT_TRUE(first->Init(kPipe));

    std::atomic<bool> done{false};
    std::uint32_t secondError = 0;
    // Declared before the future on purpose. A future from std::async waits for its task when
    // destroyed, and locals go in reverse order, so a failed assertion cannot destroy the client
    // while the task still uses it.
    CPipeClient second;
    auto secondInit = std::async(std::launch::async, [&] {
        const bool ok = second.Init(kPipe);
        // Taken inside the task, straight after Init. The test reads this plain variable only
        // after get(), which orders the write before the read.
        secondError = platform::LastError();
        done = true;
        return ok;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(done.load()) << "the second client did not wait";

    auto conn = listener->Accept();
    ASSERT_NE(conn, nullptr);
    first.reset();
    std::string message;
    // The first client wrote nothing before it closed, so the first read already reports the end.
    EXPECT_FALSE(conn->ReadMessage(message));
    conn.reset();

    ASSERT_EQ(secondInit.wait_for(kWait), std::future_status::ready);
    ASSERT_TRUE(secondInit.get()) << "error " << secondError;
    std::uint32_t size = 5;
    EXPECT_TRUE(second.Write("hello", &size));
    auto conn2 = listener->Accept();
    ASSERT_NE(conn2, nullptr);
    ASSERT_TRUE(conn2->ReadMessage(message));
    EXPECT_EQ(message, "hello");
}

// ---- bounds: a server that stops reading, a pipe that stays busy -------------

constexpr std::uint32_t kOneMiB = 1024 * 1024;

// More than any pipe buffers for a reader that never reads.
const std::string& OneMiB() {
    // Built on the first call and then shared by the stall tests, which only read it.
    static const std::string block = Pattern(kOneMiB);
    return block;
}

TEST(PipeClientStall, WriteThatTheServerNeverTakesFailsWithTimeoutAfterTheStallLimit) {
    testing_support::StallServer server(kPipe, 1, 1);
    ASSERT_TRUE(server.Ok());
    ShortStallEnv env(300);
    platform::ScopedEnv scoped(env);
    CPipeClient client;
    ASSERT_TRUE(client.Init(kPipe));
    std::uint32_t size = kOneMiB;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.Write(OneMiB().data(), &size));
    EXPECT_EQ(platform::LastError(), platform::kErrorTimeout);
    EXPECT_EQ(size, kOneMiB);
    EXPECT_LT(SecondsSince(start), 10.0);  // the default limit would be 30 s
}

TEST(PipeClientStall, DeadlineBoundsTheWritesTogether) {
    testing_support::StallServer server(kPipe, 1, 1);
    ASSERT_TRUE(server.Ok());
    const auto start = std::chrono::steady_clock::now();
    // One deadline covers Init and every write. The stall limit keeps its default here, so a
    // timeout within ten seconds must come from the deadline.
    const platform::Deadline deadline = platform::Deadline::After(200);
    CPipeClient client(deadline);
    ASSERT_TRUE(client.Init(kPipe));
    std::uint32_t size = kOneMiB;
    EXPECT_FALSE(client.Write(OneMiB().data(), &size));
    EXPECT_EQ(platform::LastError(), platform::kErrorTimeout);
    EXPECT_TRUE(deadline.Expired());
    EXPECT_LT(SecondsSince(start), 10.0);
}

TEST(PipeClientStall, DeadlineBoundsTheBusyWait) {
    testing_support::StallServer server(kPipe, 1, 0);
    ASSERT_TRUE(server.Ok());
    // With every place taken the open finds the pipe busy, so Init has to wait, and only its
    // deadline of 200 ms ends that wait early.
    ASSERT_GE(server.TakeEveryPlace(), 1u);
    const auto start = std::chrono::steady_clock::now();
    CPipeClient client(platform::Deadline::After(200));
    EXPECT_FALSE(client.Init(kPipe));
    EXPECT_EQ(platform::LastError(), platform::kErrorTimeout);
    // The server's default wait alone would take kPipeDefaultWaitMs.
    EXPECT_LT(SecondsSince(start), 0.6 * platform::kPipeDefaultWaitMs / 1000.0);
}

// A client that had to wait for room (POSIX: a connect that waited on a full
// backlog) is an ordinary client afterwards: its writes arrive whole, and a
// stalled write still fails after the stall limit instead of blocking.
TEST(PipeClientBusy, ClientThatWaitedForRoomWritesAndIsBoundedLikeAnyOther) {
    auto listener = platform::PipeListener::Create(kPipe, 1);
    ASSERT_NE(listener, nullptr) << platform::LastError();
    auto first = std::make_unique<CPipeClient>();
    ASSERT_TRUE(first->Init(kPipe));

    ShortStallEnv env(300);
    platform::ScopedEnv scoped(env);
    CPipeClient second;
    auto secondInit = std::async(std::launch::async, [&] { return second.Init(kPipe); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto conn = listener->Accept();  // makes room (POSIX: a place in the backlog)
    ASSERT_NE(conn, nullptr);
    first.reset();
    conn.reset();  // Windows: the instance is free again
    ASSERT_EQ(secondInit.wait_for(kWait), std::future_status::ready);
    ASSERT_TRUE(secondInit.get());

    auto conn2 = listener->Accept();
    ASSERT_NE(conn2, nullptr);
    const std::string block = Pattern(2500);
    std::uint32_t size = 2500;
    ASSERT_TRUE(second.Write(block.data(), &size));
    std::string piece, all;
    // 2500 bytes make three pieces. The loop stops at three because the second client is still
    // connected, and a fourth read would wait for data that does not come.
    for (int i = 0; i < 3 && conn2->ReadMessage(piece); ++i) all += piece;
    EXPECT_EQ(all, block);

    // Nobody reads conn2 any more.
    size = kOneMiB;
    const auto start = std::chrono::steady_clock::now();
    // conn2 stays open but unread, so the write meets a full pipe and not a closed one, and the
    // error must be the timeout.
    EXPECT_FALSE(second.Write(OneMiB().data(), &size));
    EXPECT_EQ(platform::LastError(), platform::kErrorTimeout);
    EXPECT_LT(SecondsSince(start), 4.0);
}

// The address of each pipe is formed once and kept in a small table; names
// beyond what it holds must reach their pipe just the same.
TEST(PipeClientNames, MoreNamesThanTheAddressTableHoldsEachReachTheirOwnPipe) {
    constexpr int kNames = 12;
    for (int i = 0; i < kNames; ++i) {
        const std::wstring name = L"cmpexa_test_name_" + std::to_wstring(i);
        SCOPED_TRACE(i);
        {
            CPipeClient absent;
            // Tried before the server exists, so the name is first used in a failed Init. The same
            // name must still connect once its server is there.
            EXPECT_FALSE(absent.Init(name.c_str()));
            EXPECT_EQ(platform::LastError(), platform::kErrorFileNotFound);
        }
        PipeRecorder server(name.c_str(), 1);
        ASSERT_TRUE(server.Ok());
        const std::string block = "to " + std::to_string(i);
        {
            CPipeClient client;
            ASSERT_TRUE(client.Init(name.c_str()));
            std::uint32_t size = static_cast<std::uint32_t>(block.size());
            ASSERT_TRUE(client.Write(block.data(), &size));
        }
        ASSERT_TRUE(server.WaitForConnections(1, kWait));
        EXPECT_EQ(server.Connections()[0].Bytes(), block);
    }
}

// The log client writes and closes at once; a server that comes to accept
// only afterwards must still get every message.
TEST(PipeListener, ClientThatWroteAndClosedBeforeAcceptIsStillRead) {
    auto listener = platform::PipeListener::Create(kPipe, 2);
    ASSERT_NE(listener, nullptr) << platform::LastError();
    const std::string block = Pattern(1500);
    {
        CPipeClient client;
        ASSERT_TRUE(client.Init(kPipe));
        std::uint32_t size = 1500;
        ASSERT_TRUE(client.Write(block.data(), &size));
    }
    auto conn = listener->Accept();
    ASSERT_NE(conn, nullptr);
    std::string first, second, end;
    ASSERT_TRUE(conn->ReadMessage(first));
    ASSERT_TRUE(conn->ReadMessage(second));
    // 1500 bytes come as 1024 and 476. The third read must report the end, which shows that the
    // client's early close cut nothing off.
    EXPECT_FALSE(conn->ReadMessage(end));
    EXPECT_EQ(first.size(), 1024u);
    EXPECT_EQ(first + second, block);
}

TEST(PipeListener, SecondListenerOnTheSameNameIsRefused) {
    auto listener = platform::PipeListener::Create(kPipe, 2);
    ASSERT_NE(listener, nullptr) << platform::LastError();
    // Clears the error first, so the value checked below can only come from the refused Create.
    platform::SetLastError(0);
    EXPECT_EQ(platform::PipeListener::Create(kPipe, 2), nullptr);
    EXPECT_NE(platform::LastError(), 0u);
}

TEST(PipeListener, ShutdownWakesBlockedAccepts) {
    auto listener = platform::PipeListener::Create(kPipe, 3);
    ASSERT_NE(listener, nullptr) << platform::LastError();
    std::vector<std::future<bool>> accepts;
    for (int i = 0; i < 3; ++i) {
        accepts.push_back(
            std::async(std::launch::async, [&] { return listener->Accept() == nullptr; }));
    }
    // Gives the three tasks time to block in Accept, so that Shutdown has to wake them and is not
    // merely seen on entry.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    listener->Shutdown();
    for (auto& a : accepts) {
        ASSERT_EQ(a.wait_for(kWait), std::future_status::ready);
        EXPECT_TRUE(a.get());
    }
    // Shutdown is lasting: an Accept that comes later returns null too, instead of waiting for a
    // client.
    EXPECT_EQ(listener->Accept(), nullptr);
}

TEST_F(PipeClientTest, DestructorClosesTheConnection) {
    ScriptedEnv env;
    platform::ScopedEnv scoped(env);
    platform::Handle h = platform::kNoHandle;
    {
        CPipeClient client;
        ASSERT_TRUE(client.Init(kPipe));
        h = client.Pipe();
        EXPECT_TRUE(env.closed.empty());
    }
    // Exactly one close, of the handle the client held: a leak would leave the list empty and a
    // double close would add a second entry.
    EXPECT_THAT(env.closed, ElementsAre(h));
    // The server sees the client's end closed.
    EXPECT_TRUE(server.WaitForConnections(1, kWait));
}

TEST_F(PipeClientTest, FailedModeCallLeavesHandleForTheDestructor) {
    ScriptedEnv env;
    env.modeFailsWith = 5;  // ERROR_ACCESS_DENIED
    platform::ScopedEnv scoped(env);
    platform::Handle h = platform::kNoHandle;
    {
        CPipeClient client;
        EXPECT_FALSE(client.Init(kPipe));
        EXPECT_EQ(platform::LastError(), 5u);
        h = client.Pipe();
        // Init has failed but the handle is open and still the client's, so a false result does
        // not mean that there is nothing to close.
        EXPECT_NE(h, platform::kNoHandle);
        EXPECT_TRUE(env.closed.empty());
    }
    EXPECT_THAT(env.closed, ElementsAre(h));
    EXPECT_TRUE(server.WaitForConnections(1, kWait));
}

TEST_F(PipeClientTest, ClientsOnManyThreadsEachGetTheirOwnConnection) {
    constexpr int kClients = 8;
    std::vector<std::thread> threads;
    std::atomic<int> succeeded{0};
    for (int i = 0; i < kClients; ++i) {
        // i is copied, since the loop changes it while the threads run. The counter is shared by
        // reference and outlives them, because all are joined below.
        threads.emplace_back([i, &succeeded] {
            const std::string block = Pattern(2500, static_cast<unsigned>(i));
            CPipeClient client;
            std::uint32_t size = 2500;
            if (client.Init(kPipe) && client.Write(block.data(), &size) && size == 2500) {
                ++succeeded;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(succeeded.load(), kClients);
    ASSERT_TRUE(server.WaitForConnections(kClients, kWait));
    std::vector<bool> seen(kClients, false);
    for (const auto& c : server.Connections()) {
        EXPECT_THAT(c.Sizes(), ElementsAre(1024u, 1024u, 452u));
        for (int i = 0; i < kClients; ++i) {
            // Connections may be recorded in any order, so each is matched to its sender by
            // content. Every sender must be found, which fails if one block is lost or two are
            // mixed.
            if (c.Bytes() == Pattern(2500, static_cast<unsigned>(i))) seen[i] = true;
        }
    }
    EXPECT_THAT(seen, ::testing::Each(true));
}

}  // namespace
