// The ids a log line and a message carry are kept once asked: the process id
// for the process, the thread id for each thread. A forked child is another
// process with another thread, and must report its own.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "liblogclient/logcl_LogPrint.h"
#include "platform/env.h"
#include "platform/level_word.h"
#include "platform/process.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;

std::uint32_t KernelTid() {
    return static_cast<std::uint32_t>(::syscall(SYS_gettid));
}
std::uint32_t KernelPid() {
    return static_cast<std::uint32_t>(::getpid());
}

// What the child finds wrong, as its exit code (0: nothing).
int CheckIdsInChild(std::uint32_t parentPid, std::uint32_t parentTid) {
    if (platform::CurrentProcessId() == parentPid) return 1;
    if (platform::CurrentProcessId() != KernelPid()) return 2;
    if (platform::CurrentThreadId() == parentTid) return 3;
    if (platform::CurrentThreadId() != KernelTid()) return 4;
    if (platform::Env::System().ProcessId() != KernelPid()) return 5;
    std::uint32_t threadTid = 0;
    std::uint32_t threadKernelTid = 0;
    std::thread([&] {
        threadTid = platform::CurrentThreadId();
        threadKernelTid = KernelTid();
    }).join();
    if (threadTid != threadKernelTid || threadTid == platform::CurrentThreadId()) return 6;
    return 0;
}

// Forks; the child runs body and exits with its result. The child's exit code.
template <typename Body>
int InChild(Body body) {
    const pid_t child = ::fork();
    if (child == 0) std::_Exit(body());
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(ProcessIds, KeptIdsAreTheChildsOwnAfterFork) {
    // Ask first, so that the parent's ids are the ones kept when it forks.
    const std::uint32_t pid = platform::CurrentProcessId();
    const std::uint32_t tid = platform::CurrentThreadId();
    ASSERT_EQ(pid, KernelPid());
    ASSERT_EQ(tid, KernelTid());
    EXPECT_EQ(InChild([&] { return CheckIdsInChild(pid, tid); }), 0);
    // A grandchild forked from a child that has kept its own ids.
    EXPECT_EQ(InChild([&] {
                  const std::uint32_t childPid = platform::CurrentProcessId();
                  const std::uint32_t childTid = platform::CurrentThreadId();
                  if (childPid != KernelPid()) return 10;
                  const int grandchild =
                      InChild([&] { return CheckIdsInChild(childPid, childTid); });
                  return grandchild == 0 ? 0 : 20 + grandchild;
              }),
              0);
    // The parent keeps its own.
    EXPECT_EQ(platform::CurrentProcessId(), pid);
    EXPECT_EQ(platform::CurrentThreadId(), tid);
}

TEST(ProcessIds, ThreadIdsAreEachThreadsKernelIdAndDiffer) {
    constexpr int kThreads = 16;
    std::latch ready(kThreads);
    std::vector<std::uint32_t> first(kThreads), second(kThreads), kernel(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ready.arrive_and_wait();  // all alive at once, so no id is reused
            first[i] = platform::CurrentThreadId();
            second[i] = platform::CurrentThreadId();
            kernel[i] = KernelTid();
        });
    }
    for (std::thread& t : threads) t.join();
    std::set<std::uint32_t> distinct;
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(first[i], kernel[i]) << "thread " << i;
        EXPECT_EQ(second[i], kernel[i]) << "thread " << i;
        EXPECT_NE(first[i], KernelPid()) << "thread " << i;
        distinct.insert(first[i]);
    }
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads));
}

// A line logged by a forked child carries the child's ids, not the parent's.
TEST(ProcessIds, LogLineOfAForkedChildCarriesItsIds) {
    std::uint32_t saved = 0;
    const bool had = platform::ReadLevelWord(&saved);
    ASSERT_TRUE(platform::WriteLevelWord(0));
    testing_support::LogCapture logs;
    ASSERT_TRUE(logs.Ok()) << logs.CreateError();
    ASSERT_TRUE(LogPrint(kLogError, CMPEXA_WFILE, __LINE__, L"from the parent"));
    pid_t childPid = 0;
    const pid_t child = ::fork();
    if (child == 0) {
        const bool sent = LogPrint(kLogError, CMPEXA_WFILE, __LINE__, L"from the child");
        std::_Exit(sent ? 0 : 1);
    }
    childPid = child;
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    testing_support::LogLine parentLine;
    testing_support::LogLine childLine;
    EXPECT_TRUE(logs.WaitForText(L"from the parent", 5s, &parentLine));
    EXPECT_TRUE(logs.WaitForText(L"from the child", 5s, &childLine));
    platform::WriteLevelWord(had ? saved : 0);
    EXPECT_EQ(parentLine.pid, KernelPid());
    EXPECT_EQ(parentLine.tid, KernelTid());
    EXPECT_EQ(childLine.pid, static_cast<std::uint32_t>(childPid));
    // The child's one thread is its main thread, whose id is the process id.
    EXPECT_EQ(childLine.tid, static_cast<std::uint32_t>(childPid));
}

}  // namespace
