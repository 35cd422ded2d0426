// A pipe whose owner keeps its one instance busy and created it with a
// default time-out of its own choosing: the wait for a free instance takes
// what is left of the call, never the owner's default, and ends with the
// documented time-out (ERROR_TIMEOUT), never the wait's ERROR_SEM_TIMEOUT.
//
// The exports' source is built into this test (not the module) so that the
// call's bound can be shortened through the Env the exports use.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "cmpexa_api.h"
#include "pipe/CPipeClient.h"
#include "platform/env.h"
#include "platform/error_codes.h"
#include "support/cmdtest_short_bounds.h"

namespace {

constexpr const wchar_t* kPrefix = L"\\\\.\\pipe\\";

// One instance, created with defaultWaitMs as the pipe's default time-out and
// held by a client of the squatter's own, so every other client finds it busy.
class BusySquatter {
  public:
    BusySquatter(const std::wstring& shortName, DWORD defaultWaitMs) {
        const std::wstring path = kPrefix + shortName;
        m_pipe = ::CreateNamedPipeW(path.c_str(), PIPE_ACCESS_INBOUND,
                                    PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 0,
                                    4096, defaultWaitMs, nullptr);
        if (m_pipe == INVALID_HANDLE_VALUE) return;
        m_holder =
            ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    ~BusySquatter() {
        if (m_holder != INVALID_HANDLE_VALUE) ::CloseHandle(m_holder);
        if (m_pipe != INVALID_HANDLE_VALUE) ::CloseHandle(m_pipe);
    }
    BusySquatter(const BusySquatter&) = delete;
    BusySquatter& operator=(const BusySquatter&) = delete;

    bool Ok() const { return m_pipe != INVALID_HANDLE_VALUE && m_holder != INVALID_HANDLE_VALUE; }

  private:
    HANDLE m_pipe = INVALID_HANDLE_VALUE;
    HANDLE m_holder = INVALID_HANDLE_VALUE;
};

struct SquatterCase {
    const char* label;
    DWORD defaultWaitMs;  // the owner's default time-out
    std::uint32_t callMs;
};

void PrintTo(const SquatterCase& c, std::ostream* os) {
    *os << c.label;
}

// Ten minutes would hold the client for ten minutes; one second used to end
// it with ERROR_SEM_TIMEOUT, which callers were never told of.
const SquatterCase kSquatters[] = {
    {"ten_minute_default", 600000, 1500},
    {"one_second_default", 1000, 2500},
};

class BusyPipeWin32 : public ::testing::TestWithParam<SquatterCase> {};

TEST_P(BusyPipeWin32, WaitTakesWhatIsLeftOfTheCallAndEndsWithTheTimeOut) {
    const SquatterCase& c = GetParam();
    BusySquatter squatter(L"cmpexa_test_busy_squatter", c.defaultWaitMs);
    ASSERT_TRUE(squatter.Ok()) << ::GetLastError();
    testing_support::ShortBoundsEnv env(c.callMs);
    platform::ScopedEnv scoped(env);
    CPipeClient client;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.Init(L"cmpexa_test_busy_squatter"));
    EXPECT_EQ(platform::LastError(), static_cast<std::uint32_t>(ERROR_TIMEOUT));
    EXPECT_LT(testing_support::SecondsSince(start),
              20.0);  // generous; the owner's default is 600 s
}

TEST_P(BusyPipeWin32, ExportReturnsWithinItsBoundWithTheTimeOut) {
    const SquatterCase& c = GetParam();
    BusySquatter squatter(L"Global\\PexaModuleCommandManager", c.defaultWaitMs);
    ASSERT_TRUE(squatter.Ok()) << ::GetLastError();
    testing_support::ShortBoundsEnv env(c.callMs);
    platform::ScopedEnv scoped(env);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(cmpexaApi_purgeBlackList());
    EXPECT_EQ(platform::LastError(), static_cast<std::uint32_t>(ERROR_TIMEOUT));
    EXPECT_LT(testing_support::SecondsSince(start), 20.0);
}

INSTANTIATE_TEST_SUITE_P(Defaults, BusyPipeWin32, ::testing::ValuesIn(kSquatters),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
