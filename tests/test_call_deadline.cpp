// One deadline per call: every wait of an export (connect, busy wait, each
// piece's write, its log lines) takes what is left of one bound set at entry.
// Peers are played by an Env with a fake steady clock, whose waits move the
// clock by exactly what the deadline they are given allows, so that each
// bound is checked to the millisecond and without waiting for it. The last
// cases drive real pipes with the bounds shortened.
//
// The exports' source is built into this test (not the module) so that it
// reaches the system through the Env the exports use.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include "NIVRA/libCmdApiPexa/cmpexa_OutputCmd.h"
#include "cmpexa_api.h"
#include "libUtilSerialization/cp_CCmdProtocolV2.h"
#include "liblogclient/logcl_command.h"
#include "pipe/CPipeClient.h"
#include "platform/deadline.h"
#include "platform/env.h"
#include "platform/error_codes.h"
#include "platform/handle.h"
#include "platform/named_pipe.h"
#include "support/cmdtest_hangup_server.h"
#include "support/cmdtest_logs.h"
#include "support/cmdtest_short_bounds.h"
#include "support/cmdtest_trickle_server.h"

namespace {

constexpr const wchar_t* kLogPath = L"\\\\.\\pipe\\Log_ServerNamePipe";
constexpr const wchar_t* kPexaPath = L"\\\\.\\pipe\\Global\\PexaModuleCommandManager";
constexpr const wchar_t* kConsolePath = L"\\\\.\\pipe\\Corvane Quarle Command Handler Manager";

// The bounds as the library documents them; each case holds one of them to
// its value, so a bound that grows fails here.
constexpr std::uint64_t kDocumentedLogBoundMs = 100;
constexpr std::uint64_t kDocumentedCallBoundMs = 60000;
constexpr std::uint64_t kDocumentedStallLimitMs = 30000;
constexpr std::uint32_t kDocumentedBusyWaitMs = 5000;

constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

// What a fake peer does with a client.
enum class Behaviour {
    kAbsent,   // nobody owns the pipe
    kTakes,    // takes a piece every everyMs (0: at once)
    kSilent,   // accepts and never reads
    kBusy,     // every instance busy; one frees every everyMs, and is taken by another
    kHangsUp,  // accepts; every write fails with failCode
};

struct FakePeer {
    Behaviour behaviour = Behaviour::kAbsent;
    std::uint32_t everyMs = 0;
    std::uint32_t failCode = 0;
    platform::Handle handle = platform::kNoHandle;
    std::uint64_t nextTakeAt = 0;
    int opens = 0;
    std::uint64_t bytes = 0;
};

// Plays the log server and both command managers on a fake steady clock.
// Every wait moves the clock: to the moment the peer acts, or by all that the
// deadline leaves, after which the wait fails as the platform's would.
class FakePeerEnv : public platform::EnvWrapper {
  public:
    FakePeerEnv() : EnvWrapper(platform::Env::System()) {
        // Each Env starts well after the last one ended, so that no skip
        // interval of the log client outlives its test.
        static std::uint64_t s_start = 1000000000;
        s_start += 100000000;
        m_now = s_start;
        log.handle = 101;
        pexa.handle = 102;
        console.handle = 103;
    }

    std::uint64_t Now() const { return m_now; }

    std::uint64_t SteadyMs() override { return m_now; }
    void SleepMs(std::uint32_t ms) override { m_now += ms; }

    platform::Handle PipeOpenForWrite(const wchar_t* fullPath,
                                      const platform::Deadline& deadline) override {
        FakePeer* peer = PeerAt(fullPath);
        if (peer == nullptr) return EnvWrapper::PipeOpenForWrite(fullPath, deadline);
        ++peer->opens;
        switch (peer->behaviour) {
            case Behaviour::kAbsent:
                platform::SetLastError(platform::kErrorFileNotFound);
                return platform::kNoHandle;
            case Behaviour::kBusy:
                platform::SetLastError(platform::kErrorPipeBusy);
                return platform::kNoHandle;
            default:
                return peer->handle;
        }
    }
    bool PipeWaitForInstance(const wchar_t* fullPath, const platform::Deadline& deadline) override {
        FakePeer* peer = PeerAt(fullPath);
        if (peer == nullptr) return EnvWrapper::PipeWaitForInstance(fullPath, deadline);
        return WaitFor(m_now + peer->everyMs, deadline);
    }
    bool PipeSetMessageReadMode(platform::Handle pipe) override {
        return PeerOf(pipe) != nullptr || EnvWrapper::PipeSetMessageReadMode(pipe);
    }
    bool PipeWrite(platform::Handle pipe, const void* data, std::uint32_t size,
                   std::uint32_t* written, const platform::Deadline& deadline) override {
        FakePeer* peer = PeerOf(pipe);
        if (peer == nullptr) return EnvWrapper::PipeWrite(pipe, data, size, written, deadline);
        if (peer->behaviour == Behaviour::kHangsUp) {
            platform::SetLastError(peer->failCode);
            return false;
        }
        const std::uint64_t takeAt =
            peer->behaviour == Behaviour::kSilent ? kNever : std::max(m_now, peer->nextTakeAt);
        if (!WaitFor(takeAt, deadline)) return false;
        peer->nextTakeAt = m_now + peer->everyMs;
        peer->bytes += size;
        *written = size;
        return true;
    }
    void CloseHandle(platform::Handle h) override {
        if (PeerOf(h) == nullptr) EnvWrapper::CloseHandle(h);
    }

    FakePeer log;
    FakePeer pexa;
    FakePeer console;

  private:
    FakePeer* PeerAt(const wchar_t* fullPath) {
        const std::wstring path(fullPath);
        if (path == kLogPath) return &log;
        if (path == kPexaPath) return &pexa;
        if (path == kConsolePath) return &console;
        return nullptr;
    }
    FakePeer* PeerOf(platform::Handle h) {
        for (FakePeer* peer : {&log, &pexa, &console}) {
            if (peer->handle == h) return peer;
        }
        return nullptr;
    }
    // Waits until the moment `at`, if the deadline leaves that long; else
    // waits what it leaves and fails with the time-out.
    bool WaitFor(std::uint64_t at, const platform::Deadline& deadline) {
        const std::uint64_t left = deadline.RemainingMs();
        if (at != kNever && at - m_now <= left) {
            m_now = at;
            return true;
        }
        m_now += left;
        platform::SetLastError(platform::kErrorTimeout);
        return false;
    }

    std::uint64_t m_now = 0;
};

// Runs one export with every level let through, in a fresh scene.
class CallDeadline : public ::testing::Test {
  protected:
    std::uint64_t Elapsed() const { return env.Now() - m_start; }
    void SetUp() override { m_start = env.Now(); }

    testing_support::ScopedLevelWordOpen levels;
    FakePeerEnv env;
    platform::ScopedEnv scoped{env};

  private:
    std::uint64_t m_start = 0;
};

const std::string& BlockList(std::size_t bytes) {
    static std::string block;
    if (block.size() != bytes) block.assign(bytes, 'z');
    return block;
}

bool PutHundredKiB() {
    return cmpexaApi_putBlackList(BlockList(100 * 1024).c_str(), "b");
}
bool PutTiHundredKiB() {
    return cmpexaApi_putTiBlackList("a", BlockList(100 * 1024).c_str());
}

struct ExportCase {
    const char* label;
    bool (*call)();
    bool console;  // goes to the console's pipe
};

const ExportCase kExports[] = {
    {"putBlackList", PutHundredKiB, false},
    {"putTiBlackList", PutTiHundredKiB, false},
    {"purgeBlackList", cmpexaApi_purgeBlackList, false},
    {"requestCertRenew", cmpexaApi_requestCertRenew, true},
};

void PrintTo(const ExportCase& c, std::ostream* os) {
    *os << c.label;
}

class EveryExport : public CallDeadline, public ::testing::WithParamInterface<ExportCase> {
  protected:
    FakePeer& Manager() { return GetParam().console ? env.console : env.pexa; }
};

// ---- the log line's own bound -----------------------------------------------

TEST_F(CallDeadline, LogLineToAStuckServerTakesItsBoundExactly) {
    env.log.behaviour = Behaviour::kSilent;
    EXPECT_FALSE(SendToLogServer(L"dropped"));
    EXPECT_EQ(Elapsed(), kDocumentedLogBoundMs);
}

TEST_F(CallDeadline, LogLineToAServerThatStaysBusyTakesItsBoundExactly) {
    env.log.behaviour = Behaviour::kBusy;
    env.log.everyMs = 30;  // an instance frees now and then, and is gone again
    EXPECT_FALSE(SendToLogServer(L"dropped"));
    EXPECT_EQ(Elapsed(), kDocumentedLogBoundMs);
}

TEST_F(CallDeadline, LogLineNeverOutlastsTheCallThatWritesIt) {
    env.log.behaviour = Behaviour::kSilent;
    const platform::Deadline call = platform::Deadline::After(30);
    EXPECT_FALSE(SendToLogServer(L"cut short", call));
    EXPECT_EQ(Elapsed(), 30u);
    // The call ran out, not the log server's bound: the next line still
    // tries the pipe, and then takes its whole bound.
    EXPECT_FALSE(SendToLogServer(L"tried again"));
    EXPECT_EQ(env.log.opens, 2);
    EXPECT_EQ(Elapsed(), 30u + kDocumentedLogBoundMs);
}

TEST_F(CallDeadline, LogLineOfACallWithNothingLeftIsTriedWithoutWaiting) {
    env.log.behaviour = Behaviour::kTakes;
    const platform::Deadline spent = platform::Deadline::After(0);
    EXPECT_TRUE(SendToLogServer(L"still delivered", spent));
    env.log.behaviour = Behaviour::kSilent;
    EXPECT_FALSE(SendToLogServer(L"not waited for", spent));
    EXPECT_EQ(Elapsed(), 0u);
}

// ---- the whole call -----------------------------------------------------------

TEST_P(EveryExport, ManagerThatNeverReadsFailsAfterTheStallLimit) {
    Manager().behaviour = Behaviour::kSilent;
    EXPECT_FALSE(GetParam().call());
    EXPECT_EQ(platform::LastError(), platform::kErrorTimeout);
    EXPECT_EQ(Elapsed(), kDocumentedStallLimitMs);
}

// A wait for a free instance that runs out ends the call; instances that come
// free in time but are always taken first hold it until its deadline.
TEST_P(EveryExport, PipeThatStaysBusyEndsTheCallAfterOneBusyWait) {
    Manager().behaviour = Behaviour::kBusy;
    Manager().everyMs = kDocumentedBusyWaitMs + 2000;
    EXPECT_FALSE(GetParam().call());
    EXPECT_EQ(platform::LastError(), platform::kErrorTimeout);
    EXPECT_EQ(Elapsed(), kDocumentedBusyWaitMs);
    EXPECT_EQ(Manager().opens, 1);
}

TEST_P(EveryExport, PipeWhoseInstancesAreAlwaysTakenFirstEndsTheCallAtItsDeadline) {
    Manager().behaviour = Behaviour::kBusy;
    Manager().everyMs = kDocumentedBusyWaitMs - 2000;
    EXPECT_FALSE(GetParam().call());
    EXPECT_EQ(platform::LastError(), platform::kErrorTimeout);
    EXPECT_EQ(Elapsed(), kDocumentedCallBoundMs);
    EXPECT_GT(Manager().opens, 1);
}

// The failure line, the export's own line and the exit line all run after the
// write failed, against no log server: none of them may change the cause.
TEST_P(EveryExport, CauseSurvivesTheLogLinesAfterAHangUp) {
    constexpr std::uint32_t kHangUpCode = 232;  // ERROR_NO_DATA
    Manager().behaviour = Behaviour::kHangsUp;
    Manager().failCode = kHangUpCode;
    env.log.behaviour = Behaviour::kAbsent;
    platform::SetLastError(0);
    EXPECT_FALSE(GetParam().call());
    EXPECT_EQ(platform::LastError(), kHangUpCode);
    EXPECT_GE(env.log.opens, 3);  // the lines were tried
}

INSTANTIATE_TEST_SUITE_P(FourExports, EveryExport, ::testing::ValuesIn(kExports),
                         [](const auto& info) { return std::string(info.param.label); });

// Each piece is taken well inside the stall limit; only the call's bound can
// end the message early, and it ends it at the bound, not at pieces x limit.
class LongMessage : public CallDeadline, public ::testing::WithParamInterface<ExportCase> {};

TEST_P(LongMessage, TricklingManagerEndsTheCallAtItsDeadlineWithTheTimeOut) {
    env.pexa.behaviour = Behaviour::kTakes;
    env.pexa.everyMs = 20000;
    env.log.behaviour = Behaviour::kSilent;  // its lines cost what is left, no more
    EXPECT_FALSE(GetParam().call());
    EXPECT_EQ(platform::LastError(), platform::kErrorTimeout);
    EXPECT_EQ(Elapsed(), kDocumentedCallBoundMs);
    EXPECT_GT(env.pexa.bytes, 0u);
}

INSTANTIATE_TEST_SUITE_P(BlockLists, LongMessage, ::testing::Values(kExports[0], kExports[1]),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(CallDeadline, SenderAloneIsBoundedAsOneCall) {
    env.pexa.behaviour = Behaviour::kTakes;
    env.pexa.everyMs = 20000;
    CMsgSerializer message(L"CMD", kStorageMemory);
    message << BlockList(100 * 1024).c_str();
    EXPECT_FALSE(cmpexa_OutputCommand(message));
    EXPECT_EQ(platform::LastError(), platform::kErrorTimeout);
    EXPECT_EQ(Elapsed(), kDocumentedCallBoundMs);
}

// ---- real pipes, the bounds shortened -------------------------------------------

TEST(CallDeadlineOnPipes, TricklingManagerEndsTheCallAtItsBound) {
    testing_support::TrickleServer manager(L"Global\\PexaModuleCommandManager", 50);
    ASSERT_TRUE(manager.Ok());
    testing_support::ShortBoundsEnv env(1000, 400);
    platform::ScopedEnv scoped(env);
    const std::string big(1536 * 1024, 't');  // 1536 pieces: 77 s at this pace
    const auto start = std::chrono::steady_clock::now();
    platform::SetLastError(0);
    EXPECT_FALSE(cmpexaApi_putBlackList(big.c_str(), "b"));
    EXPECT_EQ(platform::LastError(), platform::kErrorTimeout);
    EXPECT_LT(testing_support::SecondsSince(start), 10.0);  // generous: a hang took minutes
    EXPECT_GT(manager.MessagesRead(), 0u);                  // it was taking data, slowly
}

// The same on a real pipe: the manager hangs up in the middle of the
// message, no log server runs, every line tries the pipe and fails with
// "not found"; the cause left is still the write's.
TEST(CallDeadlineOnPipes, CauseAfterAHangUpIsTheWritesNotTheLogLines) {
    testing_support::ScopedLevelWordOpen levels;
    testing_support::HangUpServer manager(L"Global\\PexaModuleCommandManager", 1);
    ASSERT_TRUE(manager.Ok());
    const std::string big(1536 * 1024, 'h');
    platform::SetLastError(0);
    EXPECT_FALSE(cmpexaApi_putBlackList(big.c_str(), "b"));
    const std::uint32_t cause = platform::LastError();
    EXPECT_NE(cause, 0u);
    EXPECT_NE(cause, platform::kErrorFileNotFound);  // what the log lines met
    EXPECT_NE(cause, platform::kErrorTimeout);
    EXPECT_TRUE(manager.WaitForHangUp(std::chrono::seconds(10)));
}

}  // namespace
