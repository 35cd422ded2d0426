// A host that takes a periodic signal (a sampling profiler's 100 Hz SIGALRM,
// its handler installed without SA_RESTART) while the command pipe's and the
// log pipe's backlogs are full: every interrupted wait goes on with what is
// left of the call's deadline, so the call still returns within its bound.
//
// The exports' source is built into this test (not the module) so that the
// bounds can be shortened through the Env the exports use.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <thread>

#include <pthread.h>
#include <signal.h>

#include "cmpexa_api.h"
#include "liblogclient/logcl_command.h"
#include "pipe/CPipeClient.h"
#include "platform/env.h"
#include "platform/error_codes.h"
#include "support/cmdtest_logs.h"
#include "support/cmdtest_short_bounds.h"
#include "support/cmdtest_stall_server.h"

namespace {

std::atomic<int> g_signals{0};

void CountSignal(int) {
    g_signals.fetch_add(1, std::memory_order_relaxed);
}

// Sends SIGALRM to one thread about every 10 ms while it lives; the handler
// is installed without SA_RESTART, so every blocking call of that thread is
// cut short with EINTR.
class SignalStorm {
  public:
    explicit SignalStorm(pthread_t target) : m_target(target) {
        struct sigaction action {};
        action.sa_handler = CountSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(SIGALRM, &action, &m_previous);
        m_thread = std::thread([this] {
            while (!m_stop.load()) {
                pthread_kill(m_target, SIGALRM);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    ~SignalStorm() {
        m_stop = true;
        m_thread.join();
        sigaction(SIGALRM, &m_previous, nullptr);
    }
    SignalStorm(const SignalStorm&) = delete;
    SignalStorm& operator=(const SignalStorm&) = delete;

  private:
    pthread_t m_target;
    struct sigaction m_previous {};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Every place of both pipes is taken by clients that never write, so every
// connect waits on a full backlog.
class SignalStormTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_manager.Ok() && m_logServer.Ok());
        ASSERT_GE(m_manager.TakeEveryPlace(), 1u);
        ASSERT_GE(m_logServer.TakeEveryPlace(), 1u);
    }

    testing_support::ScopedLevelWordOpen m_levels;  // the log lines try the pipe
    testing_support::StallServer m_manager{L"Global\\PexaModuleCommandManager", 1, 0};
    testing_support::StallServer m_logServer{kLogServerPipeName, 1, 0};
};

TEST_F(SignalStormTest, ExportOnFullBacklogsReturnsWithinItsBoundWithTheTimeOut) {
    testing_support::ShortBoundsEnv env(1500);
    platform::ScopedEnv scoped(env);
    g_signals = 0;
    bool sent = true;
    std::uint32_t cause = 0;
    const auto start = std::chrono::steady_clock::now();
    {
        SignalStorm storm(pthread_self());
        sent = cmpexaApi_purgeBlackList();
        cause = platform::LastError();
    }
    const double seconds = testing_support::SecondsSince(start);
    EXPECT_FALSE(sent);
    EXPECT_EQ(cause, platform::kErrorTimeout);
    EXPECT_GT(g_signals.load(), 10);  // the waits were interrupted, many times
    EXPECT_LT(seconds, 10.0);         // generous: before, the call never returned
}

TEST_F(SignalStormTest, LogLineOnAFullBacklogIsDroppedWithinItsBound) {
    g_signals = 0;
    bool delivered = true;
    const auto start = std::chrono::steady_clock::now();
    {
        SignalStorm storm(pthread_self());
        delivered = SendToLogServer(L"dropped");
    }
    const double seconds = testing_support::SecondsSince(start);
    EXPECT_FALSE(delivered);
    EXPECT_GT(g_signals.load(), 2);
    EXPECT_LT(seconds, 2.0);  // generous: before, the line never returned
}

}  // namespace
