// The log call: the filter comes first and costs nothing else, the text is
// "[][<exe>]<message>" cut to 4095 units, and the eight fields reach the log
// server as passed.
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "liblogclient/logcl_CLogLevelMap.h"
#include "liblogclient/logcl_LogPrint.h"
#include "platform/env.h"
#include "platform/level_word.h"
#include "platform/process.h"
#include "platform/utf16.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using testing_support::LogCapture;
using testing_support::LogLine;

// Bit 16 of the shared word; without it the threshold in the low 16 bits has no effect.
constexpr std::uint32_t kFilterOn = 0x00010000u;

// Packs the threshold as 16-bit two's complement under the filter bit: 8 gives 0x00010008 and -2
// gives 0x0001FFFE. Without the unsigned cast a negative threshold would also set the bits above.
std::uint32_t FilterAt(int threshold) {
    return kFilterOn | static_cast<std::uint16_t>(static_cast<std::int16_t>(threshold));
}

std::wstring ExecutableName() {
    wchar_t name[260];
    const std::size_t n = platform::ExecutableFileName(name, 260);
    // Built from the returned length, not by looking for a terminator.
    return std::wstring(name, n);
}

std::wstring Prefix() {
    return L"[][" + ExecutableName() + L"]";
}

// Length in UTF-16 units, the measure of the 4095 limit. Where wchar_t has 32 bits, U+1F600 is one
// element of the string but two units, so text.size() would come out too small.
std::size_t Units(const std::wstring& text) {
    return platform::ToUtf16(text).size();
}

// Counts what a log call asks of the system; forwards everything.
class CountingEnv : public platform::EnvWrapper {
  public:
    // Wraps the system environment, so calls not overridden here go through uncounted.
    CountingEnv() : EnvWrapper(platform::Env::System()) {}
    platform::Handle PipeOpenForWrite(const wchar_t* fullPath,
                                      const platform::Deadline& deadline) override {
        // Counted before forwarding, so an open that fails counts too; the tests without a log
        // server rely on that.
        ++opens;
        return EnvWrapper::PipeOpenForWrite(fullPath, deadline);
    }
    bool PipeWaitForInstance(const wchar_t* fullPath, const platform::Deadline& deadline) override {
        ++waits;
        return EnvWrapper::PipeWaitForInstance(fullPath, deadline);
    }
    std::uint32_t ProcessId() override {
        // Process id, thread id and time share one counter, because the tests ask whether anything
        // was looked up at all, not what.
        ++lookups;
        return EnvWrapper::ProcessId();
    }
    std::uint32_t ThreadId() override {
        ++lookups;
        return EnvWrapper::ThreadId();
    }
    std::int64_t TimeSeconds() override {
        ++lookups;
        return EnvWrapper::TimeSeconds();
    }
    std::atomic<int> opens{0};
    std::atomic<int> waits{0};
    std::atomic<int> lookups{0};
};

// Fixed identity and a time past 2038, whose low 32 bits are negative.
class FixedIdentityEnv : public platform::EnvWrapper {
  public:
    FixedIdentityEnv() : EnvWrapper(platform::Env::System()) {}
    std::uint32_t ProcessId() override { return 4660; }
    std::uint32_t ThreadId() override { return 291; }
    // The low 32 bits are 0x80000005, which reads as -2147483643 in a signed 32-bit field.
    std::int64_t TimeSeconds() override { return 0x180000005LL; }
};

// Keeps the section alive (Windows sections last while a handle is open),
// lets every level through and puts the machine's word back afterwards.
class LogPrintTest : public testing::Test {
  protected:
    void SetUp() override {
        m_holder.Reset(platform::OpenOrCreateLevelSection());
        ASSERT_TRUE(m_holder.Valid());
        if (!platform::ReadLevelWord(&m_saved)) m_saved = 0;
        // Zero leaves the filter bit clear. The old word must be saved first, or TearDown would
        // put back this zero instead.
        ASSERT_TRUE(platform::WriteLevelWord(0));
    }
    void TearDown() override { platform::WriteLevelWord(m_saved); }

    platform::UniqueHandle m_holder;
    std::uint32_t m_saved = 0;
};

// Each test here runs its statement in a fresh process, where nothing has
// logged yet (the child runs the test from its start).
class LogPrintDeathTest : public LogPrintTest {
  protected:
    void SetUp() override {
        // The child starts the program anew instead of forking, so the module name and the level
        // map are still untouched when the statement runs.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        LogPrintTest::SetUp();
    }
};

// Runs in the child, where each step that fails has its own exit code. The order matters: the
// filtered calls must come first, since a passing call fills in the module name for the rest of
// the process.
int FilteredFirstCalls() {
    CountingEnv env;
    platform::ScopedEnv scoped(env);
    // Checks the starting point: were the name already filled, the same check after the filtered
    // calls would prove nothing.
    if (logcl::ModuleNameIfFilled() != nullptr) return 1;
    if (LogPrint('D', CMPEXA_WFILE, __LINE__, L"%s - >>>", L"Filtered")) return 2;
    if (LogPrint(20, CMPEXA_WFILE, __LINE__, L"%d", 20)) return 3;
    // A filtered call must not even ask for the time or the ids, let alone touch the pipe.
    if (env.opens != 0 || env.waits != 0 || env.lookups != 0) return 4;
    if (logcl::ModuleNameIfFilled() != nullptr) return 5;
    // One that passes, with no log server: one failed open, and the name is in.
    if (LogPrint('E', CMPEXA_WFILE, __LINE__, L"%s - failed", L"Passing")) return 6;
    if (env.opens != 1 || env.waits != 0) return 7;
    const wchar_t* name = logcl::ModuleNameIfFilled();
    if (name == nullptr || ExecutableName() != name) return 8;
    return 0;
}

TEST_F(LogPrintDeathTest, FilteredCallOpensNothingAndLeavesTheModuleNameUnfilled) {
    ASSERT_TRUE(platform::WriteLevelWord(FilterAt(8)));
    EXPECT_EXIT(std::_Exit(FilteredFirstCalls()), testing::ExitedWithCode(0), "");
}

// Runs at exit, registered before the level map was made: the map is never
// torn down at exit, so a late call still finds the view and its filter.
void LogAtExit() {
    // Both forms of the check are tried, the inline one and the one that is a real call, since
    // each has to find the view this late.
    const bool inlineHolds = !CLogLevelMap::MayPass('D');
    const bool fullHolds = !CLogLevelMap::MayPassOutOfLine('D');
    // One that passes: formats and tries the pipe (no log server here).
    LogPrint('E', CMPEXA_WFILE, __LINE__, L"%s - at exit", L"Late");
    // Ends the process from inside the exit handler and so replaces the status 4 given to
    // std::exit. A 0 therefore proves that the handler ran and both checks held 'D' back.
    std::_Exit(inlineHolds && fullHolds ? 0 : 10);
}

int HeldBackThenExit() {
    // Registered before anything uses the map. Exit handlers and static destructors run in reverse
    // order, so a map with a destructor, made later, would be gone by the time LogAtExit runs.
    if (std::atexit(LogAtExit) != 0) return 1;
    // The first use of the map in this process; threshold 8 holds back 'D'.
    if (LogPrint('D', CMPEXA_WFILE, __LINE__, L"held back")) return 2;
    if (CLogLevelMap::MayPass('D')) return 3;
    std::exit(4);  // runs LogAtExit, after every destructor of static objects
}

TEST_F(LogPrintDeathTest, CallsAtExitStillFindTheMapAndItsFilter) {
    ASSERT_TRUE(platform::WriteLevelWord(FilterAt(8)));
    EXPECT_EXIT(std::_Exit(HeldBackThenExit()), testing::ExitedWithCode(0), "");
}

int RacingFirstCalls() {
    constexpr int kThreads = 16;
    LogCapture logs(kThreads);
    if (!logs.Ok()) return 1;
    // All 16 threads wait here and start together, so that several of them find the module name
    // still unfilled.
    std::latch start(kThreads);
    std::vector<int> delivered(kThreads, 0);
    std::vector<const wchar_t*> names(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            // The thread's number goes out both as the source line and in the text, so a received
            // line shows which text belongs to it.
            delivered[i] = LogPrint('E', CMPEXA_WFILE, i, L"race %d %s", i, L"tail") ? 1 : 0;
            names[i] = logcl::ModuleNameIfFilled();
        });
    }
    for (std::thread& t : threads) t.join();
    if (!logs.WaitForLines(kThreads, 10s)) return 2;
    for (int i = 0; i < kThreads; ++i) {
        if (delivered[i] != 1) return 3;
        // Compares pointers, not characters: all threads must see the same stored name. Its
        // contents are checked once, further down.
        if (names[i] == nullptr || names[i] != names[0]) return 4;
    }
    const std::wstring prefix = Prefix();
    if (names[0] != ExecutableName()) return 5;
    std::set<int> seen;
    for (const LogLine& line : logs.Lines()) {
        // Each text whole: the prefix with the full name, then its own message.
        const std::wstring expected =
            prefix + L"race " + std::to_wstring(line.sourceLine) + L" tail";
        if (!line.decoded || line.text != expected) {
            std::fprintf(stderr, "torn or foreign text: %ls\n", line.text.c_str());
            return 6;
        }
        seen.insert(line.sourceLine);
    }
    // Sixteen lines with sixteen different source lines mean that no message was lost or stood in
    // for another.
    return seen.size() == kThreads ? 0 : 7;
}

TEST_F(LogPrintDeathTest, RacingFirstCallsFillOneModuleNameAndTearNoText) {
    EXPECT_EXIT(std::_Exit(RacingFirstCalls()), testing::ExitedWithCode(0), "");
}

TEST_F(LogPrintTest, TextStartsWithTheExecutableNameInBrackets) {
    const std::wstring exe = ExecutableName();
    // Searching backwards from position 0 can match at the start alone, so this tests for a
    // prefix. The name may go on after it, with an extension for instance.
    EXPECT_EQ(exe.rfind(L"test_log_print", 0), 0u) << "executable name " << exe.size();
    EXPECT_EQ(exe.find_first_of(L"/\\"), std::wstring::npos);

    LogCapture logs;
    ASSERT_TRUE(logs.Ok()) << logs.CreateError();
    // The clock is read on both sides of the call, so the time in the line must lie between the
    // two readings. They are cut to 32 bits below because the line carries its time in that width.
    const std::int64_t before = platform::TimeSeconds();
    ASSERT_TRUE(LogPrint('E', L"C:\\src\\svc_main", 74, L"%s failed", L"X"));
    const std::int64_t after = platform::TimeSeconds();
    LogLine line;
    ASSERT_TRUE(logs.WaitForText(L"X failed", 5s, &line));
    EXPECT_EQ(line.text, L"[][" + exe + L"]X failed");
    EXPECT_EQ(line.command, L"LOG_WRITE");
    // The code of 'E'.
    EXPECT_EQ(line.level, 69);
    EXPECT_EQ(line.sourceFile, L"C:\\src\\svc_main");
    EXPECT_EQ(line.sourceLine, 74);
    EXPECT_EQ(line.pid, platform::CurrentProcessId());
    EXPECT_EQ(line.tid, platform::CurrentThreadId());
    EXPECT_GE(line.time, static_cast<std::int32_t>(before));
    EXPECT_LE(line.time, static_cast<std::int32_t>(after));
}

TEST_F(LogPrintTest, TimeAndIdsComeFromTheEnvironment) {
    LogCapture logs;
    ASSERT_TRUE(logs.Ok()) << logs.CreateError();
    FixedIdentityEnv env;
    {
        // The replaced environment covers just the log call; the capture's wait below runs with
        // the normal one.
        platform::ScopedEnv scoped(env);
        // A null file name must arrive as an empty string and a negative source line unchanged.
        ASSERT_TRUE(LogPrint('E', nullptr, -3, L"fixed"));
    }
    LogLine line;
    // The bracket in the search text pins the message to the end of the prefix.
    ASSERT_TRUE(logs.WaitForText(L"]fixed", 5s, &line));
    EXPECT_EQ(line.pid, 4660u);
    EXPECT_EQ(line.tid, 291u);
    // 0x180000005 cut to its low 32 bits and read as signed: -2147483648 + 5.
    EXPECT_EQ(line.time, -2147483643);
    EXPECT_EQ(line.sourceFile, L"");
    EXPECT_EQ(line.sourceLine, -3);
}

TEST_F(LogPrintTest, LevelIsSentAsPassed) {
    LogCapture logs;
    ASSERT_TRUE(logs.Ok()) << logs.CreateError();
    // Letters, numbers within a class and values outside them all, including both ends of int.
    // SetUp has turned the filter off, so none of them is held back.
    const int levels[] = {'D', 20, 'E', 'F', 'W', 'I', 'N', 2, 5, 300, -1, INT_MIN, INT_MAX};
    for (int level : levels) {
        // The angle brackets close the number off on both sides, so a search for level 2 does not
        // find the line for level 20.
        ASSERT_TRUE(LogPrint(level, CMPEXA_WFILE, __LINE__, L"level <%d>", level)) << level;
    }
    for (int level : levels) {
        LogLine line;
        ASSERT_TRUE(logs.WaitForText(L"level <" + std::to_wstring(level) + L">", 5s, &line));
        EXPECT_EQ(line.level, level);
    }
}

TEST_F(LogPrintTest, LevelsOutsideTheClassesPassWhenEverythingIsHeldBack) {
    ASSERT_TRUE(platform::WriteLevelWord(FilterAt(-2)));
    LogCapture logs;
    ASSERT_TRUE(logs.Ok()) << logs.CreateError();
    CountingEnv env;
    platform::ScopedEnv scoped(env);
    // Has a level from every class, by letter or by number, so that threshold -2 is seen to hold
    // back all of them; 300 and -1 below belong to none.
    for (int level : {int{'N'}, int{'F'}, int{'E'}, int{'W'}, int{'I'}, int{'D'}, 0, 20, 255}) {
        EXPECT_FALSE(LogPrint(level, CMPEXA_WFILE, __LINE__, L"held %d", level)) << level;
    }
    // Checked before the passing calls, whose opens would otherwise hide one made by a filtered
    // call.
    EXPECT_EQ(env.opens, 0);
    EXPECT_TRUE(LogPrint(300, CMPEXA_WFILE, __LINE__, L"outside %d", 300));
    EXPECT_TRUE(LogPrint(-1, CMPEXA_WFILE, __LINE__, L"outside %d", -1));
    ASSERT_TRUE(logs.WaitForLines(2, 5s));
    // A busy server instance makes an open wait and try again; every wait
    // stands for one such extra open.
    EXPECT_EQ(env.opens - env.waits, 2);
    EXPECT_EQ(logs.LinesContaining(L"held").size(), 0u);
    EXPECT_EQ(logs.LinesContaining(L"outside").size(), 2u);
}

TEST_F(LogPrintTest, DebugByLetterAndByNumberAreFilteredAlike) {
    ASSERT_TRUE(platform::WriteLevelWord(FilterAt(8)));
    CountingEnv env;
    platform::ScopedEnv scoped(env);
    EXPECT_FALSE(LogPrint('D', CMPEXA_WFILE, __LINE__, L"x"));
    // Level 20 is in the same class as 'D', which starts to pass at threshold 9; at 8 both are
    // held back.
    EXPECT_FALSE(LogPrint(20, CMPEXA_WFILE, __LINE__, L"x"));
    EXPECT_EQ(env.opens, 0);
    EXPECT_EQ(env.lookups, 0);
}

TEST_F(LogPrintTest, MessageIsCutToExactly4095Units) {
    const std::wstring prefix = Prefix();
    // What the prefix leaves for the message. An executable name of 14 units makes a prefix of 18,
    // with three brackets before it and one after, and so leaves 4077.
    const std::size_t room = 4095 - Units(prefix);
    struct Cut {
        const char* name;
        std::wstring message;
        std::u16string expectedTail;  // the last units of the text
    };
    const std::wstring fits(room, L'f');
    // Fills all but one unit of the room. The emoji needs two units, so its first half, 0xD83D,
    // takes the last place, and the second half and "zz" are cut off.
    const std::wstring pairAcrossTheEnd = std::wstring(room - 1, L'p') + L"\U0001F600zz";
    const Cut cuts[] = {
        {"longer than the room", std::wstring(5000, L'x'), u"xxx"},
        {"exactly the room", fits, u"fff"},
        {"a pair across the end keeps its first half", pairAcrossTheEnd, u"pp\xD83D"},
    };
    LogCapture logs;
    ASSERT_TRUE(logs.Ok()) << logs.CreateError();
    for (const Cut& cut : cuts) {
        SCOPED_TRACE(cut.name);
        // Drops the previous case's line, so the first line found below belongs to this case.
        logs.Clear();
        ASSERT_TRUE(LogPrint('E', CMPEXA_WFILE, __LINE__, L"%s", cut.message.c_str()));
        ASSERT_TRUE(logs.WaitForLines(1, 5s));
        const LogLine line = logs.Lines().at(0);
        ASSERT_TRUE(line.decoded);
        // Measured and compared as UTF-16, since the limit counts units and may leave half of a
        // pair at the end.
        const std::u16string units = platform::ToUtf16(line.text);
        EXPECT_EQ(units.size(), 4095u);
        EXPECT_EQ(units.substr(0, Units(prefix)), platform::ToUtf16(prefix));
        EXPECT_EQ(units.substr(units.size() - cut.expectedTail.size()), cut.expectedTail);
    }
    // Nothing is cut from a message that fits with a unit to spare.
    logs.Clear();
    // The shortened text and the "!" together fill the room exactly, so losing a single unit would
    // lose the "!".
    ASSERT_TRUE(LogPrint('E', CMPEXA_WFILE, __LINE__, L"%s!", fits.substr(1).c_str()));
    ASSERT_TRUE(logs.WaitForLines(1, 5s));
    EXPECT_EQ(logs.Lines().at(0).text, prefix + fits.substr(1) + L"!");
}

TEST_F(LogPrintTest, FormatProducingNothingLeavesThePrefixAlone) {
    LogCapture logs;
    ASSERT_TRUE(logs.Ok()) << logs.CreateError();
    ASSERT_TRUE(LogPrint('E', CMPEXA_WFILE, 1, L""));
    ASSERT_TRUE(LogPrint('E', CMPEXA_WFILE, 2, L"%s", L""));
    // An empty narrow string, and a zero printed with precision 0, which by the rules of printf
    // gives no characters.
    ASSERT_TRUE(LogPrint('E', CMPEXA_WFILE, 3, L"%S%.0d", "", 0));
    ASSERT_TRUE(logs.WaitForLines(3, 5s));
    for (const LogLine& line : logs.Lines()) {
        EXPECT_TRUE(line.decoded);
        EXPECT_EQ(line.text, Prefix()) << "line " << line.sourceLine;
    }
}

TEST_F(LogPrintTest, WideAndNarrowArgumentsGiveTheSameTextOnEveryBuild) {
    LogCapture logs;
    ASSERT_TRUE(logs.Ok()) << logs.CreateError();
    // %s takes a wide string and %S a narrow one, as in wide formats on Windows. The standard wide
    // printf functions elsewhere read %s as narrow, so the call must not depend on the platform's
    // meaning. The last argument adds a character that needs two UTF-16 units.
    ASSERT_TRUE(LogPrint('D', CMPEXA_WFILE, __LINE__, L"%s - >>> %S err=[%d] %s", L"Foo", "narrow",
                         5, L"\u00e9\U0001F600"));
    LogLine line;
    ASSERT_TRUE(logs.WaitForText(L"Foo - >>>", 5s, &line));
    EXPECT_EQ(line.text, Prefix() + L"Foo - >>> narrow err=[5] \u00e9\U0001F600");
    EXPECT_EQ(line.level, 68);
}

// No LogCapture is created, so there is no pipe to open. Waiting makes sense for a server that is
// busy, not for one that is missing, so the call gives up after a single open and reports failure.
TEST_F(LogPrintTest, WithNoLogServerTheCallFailsAfterOneOpen) {
    CountingEnv env;
    platform::ScopedEnv scoped(env);
    EXPECT_FALSE(LogPrint('E', CMPEXA_WFILE, __LINE__, L"%s - nobody listens", L"Op"));
    EXPECT_EQ(env.opens, 1);
    EXPECT_EQ(env.waits, 0);
}

}  // namespace
