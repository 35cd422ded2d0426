// The "LOG_WRITE" message: its eight TAB-separated fields, its UTF-16LE bytes
// with the terminating zero unit, and its delivery on a connection of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "liblogclient/logcl_command.h"
#include "platform/env.h"
#include "support/cmdtest_stall_server.h"
#include "support/log_capture.h"

namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Le;
using testing_support::LogCapture;
using testing_support::LogLine;

constexpr auto kWait = std::chrono::seconds(10);

// UTF-16LE of an ASCII text plus the zero unit, built without the code
// under test.
std::string AsciiWire(const std::string& ascii) {
    // Only ASCII input gives correct bytes here: each character becomes its own low byte followed
    // by a zero high byte, so "ab" yields 61 00 62 00 and then the two terminator bytes.
    std::string bytes;
    for (char c : ascii) {
        bytes.push_back(c);
        bytes.push_back('\0');
    }
    bytes.append(2, '\0');
    return bytes;
}

// One call of SendLogWrite and the text it must produce. The ids are unsigned while time, level
// and line are signed, because the decimal form on the wire depends on it; file may be null.
struct LogWriteCase {
    const char* name;
    std::int32_t time;
    std::uint32_t pid;
    std::uint32_t tid;
    int level;
    const wchar_t* file;
    int line;
    const wchar_t* text;
    const char* wire;  // the whole text as it must arrive (ASCII)
};

// The expected texts are written by hand rather than computed. Level goes out as a number ('E' is
// 69), and a null file leaves an empty field, seen as two adjacent tabs. 2147483648 wraps to
// -2147483648 in the 32-bit time. Tabs inside a field are not escaped, so the last case splits
// into ten pieces instead of eight.
const LogWriteCase kCases[] = {
    {"example", 1700000000, 4660, 291, 'E', L"C:\\src\\svc_main", 74, L"[][svc.exe]X failed",
     "LOG_WRITE\t1700000000\t4660\t291\t69\tC:\\src\\svc_main\t74\t[][svc.exe]X failed"},
    {"null_source_file", 1700000000, 4660, 291, 'E', nullptr, 74, L"[][svc.exe]X failed",
     "LOG_WRITE\t1700000000\t4660\t291\t69\t\t74\t[][svc.exe]X failed"},
    {"negative_level_and_line", 5, 1, 2, -7, L"f.cpp", -1, L"t",
     "LOG_WRITE\t5\t1\t2\t-7\tf.cpp\t-1\tt"},
    {"time_past_2038", static_cast<std::int32_t>(INT64_C(2147483648)), 1, 2, 'D', L"f", 1, L"t",
     "LOG_WRITE\t-2147483648\t1\t2\t68\tf\t1\tt"},
    {"largest_ids_and_extremes", INT32_MAX, UINT32_MAX, UINT32_MAX, INT_MIN, L"f", INT_MAX, L"t",
     "LOG_WRITE\t2147483647\t4294967295\t4294967295\t-2147483648\tf\t2147483647\tt"},
    {"zero_values", 0, 0, 0, 0, L"", 0, L"", "LOG_WRITE\t0\t0\t0\t0\t\t0\t"},
    {"tabs_stand_as_they_are", 1, 2, 3, 300, L"a\tb", 4, L"x\ty",
     "LOG_WRITE\t1\t2\t3\t300\ta\tb\t4\tx\ty"},
};

class LogWriteCases : public ::testing::TestWithParam<LogWriteCase> {};

// Sends each case through the real client path to a capture server and compares raw bytes, so an
// encoding or terminator error can't be hidden by a decoder.
TEST_P(LogWriteCases, ArrivesAsExactlyTheseBytes) {
    const LogWriteCase& c = GetParam();
    LogCapture server;
    ASSERT_TRUE(server.Ok()) << "error " << server.CreateError();
    EXPECT_TRUE(SendLogWrite(c.time, c.pid, c.tid, c.level, c.file, c.line, c.text));
    ASSERT_TRUE(server.WaitForLines(1, kWait));
    const std::vector<LogLine> lines = server.Lines();
    // Fatal on purpose: the checks below index the first line.
    ASSERT_EQ(lines.size(), 1u);
    const std::string expected = AsciiWire(c.wire);
    EXPECT_EQ(lines[0].bytes, expected);
    // Two bytes per unit plus the terminating unit: zero_values has 21 characters, so 44 bytes
    // must arrive.
    EXPECT_EQ(lines[0].bytes.size(), 2 * (std::string(c.wire).size() + 1));
}

// Builds the same text through CCmdProtocol without any connection. When this passes and the byte
// test fails, the fault lies in sending rather than in formatting.
TEST_P(LogWriteCases, CommandTextHoldsTheFieldsJoinedByTabs) {
    const LogWriteCase& c = GetParam();
    CCmdProtocol message(L"LOG_WRITE");
    message.Append(c.time)
        .Append(c.pid)
        .Append(c.tid)
        .Append(static_cast<std::int32_t>(c.level))
        .Append(c.file)
        .Append(static_cast<std::int32_t>(c.line))
        .Append(c.text);
    // Widening character by character is valid only because every expected text is ASCII.
    const std::string wire = c.wire;
    EXPECT_EQ(std::wstring(message.GetText()), std::wstring(wire.begin(), wire.end()));
    // The length leaves out the terminating zero unit that is added on the wire.
    EXPECT_EQ(message.GetLength(), wire.size());
}

// The case name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Vectors, LogWriteCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LogWrite, ExampleDecodesIntoItsEightFields) {
    LogCapture server;
    ASSERT_TRUE(server.Ok());
    ASSERT_TRUE(
        SendLogWrite(1700000000, 4660, 291, 'E', L"C:\\src\\svc_main", 74, L"[][svc.exe]X failed"));
    LogLine line;
    ASSERT_TRUE(server.WaitForText(L"X failed", kWait, &line));
    // The fields below mean something only if decoding succeeded, so stop here otherwise.
    ASSERT_TRUE(line.decoded);
    EXPECT_EQ(line.command, L"LOG_WRITE");
    EXPECT_EQ(line.time, 1700000000);
    EXPECT_EQ(line.pid, 4660u);
    EXPECT_EQ(line.tid, 291u);
    EXPECT_EQ(line.level, 69);
    EXPECT_EQ(line.sourceFile, L"C:\\src\\svc_main");
    EXPECT_EQ(line.sourceLine, 74);
    EXPECT_EQ(line.text, L"[][svc.exe]X failed");
}

TEST(LogWrite, CharacterOutsideTheBasicPlaneTravelsAsASurrogatePair) {
    LogCapture server;
    ASSERT_TRUE(server.Ok());
    // U+1F600 is one wchar_t on Linux and two on Windows; the wire is the same.
    ASSERT_TRUE(SendToLogServer(L"a\U0001F600b"));
    ASSERT_TRUE(server.WaitForLines(1, kWait));
    // 0x1F600 less 0x10000 is 0xF600; its upper ten bits give D83D and its lower ten DE00, sent
    // low byte first as 3D D8 00 DE. The literal is split so that the b isn't read as another hex
    // digit of \xDE, and the length 10 is explicit because the text contains zero bytes.
    const std::string expected(
        "a\0\x3D\xD8\x00\xDE"
        "b\0\0\0",
        10);
    EXPECT_EQ(server.Lines()[0].bytes, expected);
}

TEST(CmdProtocol, StartsWithTheCommandAndRoomFor1024Units) {
    CCmdProtocol message(L"CMD");
    EXPECT_EQ(message.Separator(), L"\t");
    EXPECT_STREQ(message.GetText(), L"CMD");
    EXPECT_FALSE(message.FirstFieldPending());
    EXPECT_GE(message.Text().capacity(), 1024u);
}

TEST(CmdProtocol, GrowsForTextsLongerThanItsRoom) {
    CCmdProtocol message(L"CMD");
    const std::wstring big(5000, L'z');
    // The number is added after the long text to show that appending still works once the buffer
    // has grown: 3 + 1 + 5000 + 3 units in all.
    message.Append(big.c_str()).Append(std::int32_t{-1});
    EXPECT_EQ(message.Text(), L"CMD\t" + big + L"\t-1");
}

TEST(LogWrite, LongMessageArrivesInPiecesAndIsReassembledWhole) {
    LogCapture server;
    ASSERT_TRUE(server.Ok());
    std::wstring text = L"[][svc.exe]";
    // The repeating alphabet makes lost or swapped pieces visible: a full piece holds 512 units,
    // which is not a multiple of 26.
    for (int i = 0; i < 2000; ++i) text += static_cast<wchar_t>(L'a' + i % 26);
    ASSERT_TRUE(SendLogWrite(7, 8, 9, 'D', L"src.cpp", 10, text.c_str()));
    ASSERT_TRUE(server.WaitForLines(1, kWait));
    const LogLine line = server.Lines()[0];
    ASSERT_TRUE(line.decoded);
    EXPECT_EQ(line.text, text);
    // The header is 30 units and the text 2011, so with the terminator the message takes 2 * 2042
    // = 4084 bytes.
    const std::size_t units =
        std::wstring(L"LOG_WRITE\t7\t8\t9\t68\tsrc.cpp\t10\t").size() + text.size();
    const std::size_t bytes = 2 * (units + 1);
    EXPECT_EQ(line.bytes.size(), bytes);
    // Rounded up, 4084 bytes need 4 pieces. With none above 1024 and the last at 1012, the first
    // three must be full.
    ASSERT_EQ(line.pieceSizes.size(), (bytes + 1023) / 1024);
    EXPECT_THAT(line.pieceSizes, Each(Le(1024u)));
    EXPECT_EQ(line.pieceSizes.back(), bytes - 1024 * (line.pieceSizes.size() - 1));
}

TEST(LogWrite, EachMessageHasAConnectionOfItsOwn) {
    LogCapture server;
    ASSERT_TRUE(server.Ok());
    EXPECT_TRUE(SendToLogServer(L"first"));
    EXPECT_TRUE(SendToLogServer(L"second"));
    ASSERT_TRUE(server.WaitForLines(2, kWait));
    std::vector<std::string> received;
    for (const auto& c : server.Recorder().Connections()) received.push_back(c.Bytes());
    // Compared without order, since the order in which connections are recorded is not what is
    // tested. Two messages sharing a connection would show up as a single joined entry.
    EXPECT_THAT(received, ::testing::UnorderedElementsAre(AsciiWire("first"), AsciiWire("second")));
}

// Counts what the transport does, with no log server running.
class CountingEnv : public platform::EnvWrapper {
  public:
    // Calls are counted and then passed on to the system environment, so the results the client
    // sees are real ones.
    CountingEnv() : EnvWrapper(platform::Env::System()) {}
    platform::Handle PipeOpenForWrite(const wchar_t* fullPath,
                                      const platform::Deadline& deadline) override {
        opened.push_back(fullPath);
        return EnvWrapper::PipeOpenForWrite(fullPath, deadline);
    }
    bool PipeWaitForInstance(const wchar_t* fullPath, const platform::Deadline& deadline) override {
        ++waits;
        return EnvWrapper::PipeWaitForInstance(fullPath, deadline);
    }
    bool PipeWrite(platform::Handle pipe, const void* data, std::uint32_t size,
                   std::uint32_t* written, const platform::Deadline& deadline) override {
        ++writes;
        return EnvWrapper::PipeWrite(pipe, data, size, written, deadline);
    }
    std::vector<std::wstring> opened;
    int waits = 0;
    int writes = 0;
};

TEST(LogWriteNoServer, FailsAfterOneFailedOpen) {
    CountingEnv env;
    // Declared after env so that it is destroyed first, while env still exists.
    platform::ScopedEnv scoped(env);
    EXPECT_FALSE(SendToLogServer(L"LOG_WRITE\t1\t2\t3\t4\tf\t5\tt"));
    EXPECT_THAT(env.opened, ElementsAre(L"\\\\.\\pipe\\Log_ServerNamePipe"));
    // A missing pipe must fail at once: no waiting for an instance and no write.
    EXPECT_EQ(env.waits, 0);
    EXPECT_EQ(env.writes, 0);

    // Only the list of opens is reset; writes keeps counting over both calls.
    env.opened.clear();
    EXPECT_FALSE(SendLogWrite(1, 2, 3, 'E', L"f", 5, L"t"));
    EXPECT_EQ(env.opened.size(), 1u);
    EXPECT_EQ(env.writes, 0);
}

// ---- a log server that takes lines and never reads them -------------------

// Counts the pipe opens and can move the steady clock on, so that the skip
// interval can pass without waiting for it.
class SkipClockEnv : public platform::EnvWrapper {
  public:
    SkipClockEnv() : EnvWrapper(platform::Env::System()) {}
    platform::Handle PipeOpenForWrite(const wchar_t* fullPath,
                                      const platform::Deadline& deadline) override {
        ++opens;
        return EnvWrapper::PipeOpenForWrite(fullPath, deadline);
    }
    // Only time read through the environment moves. The test measures its own duration with
    // std::chrono, which the offset doesn't touch.
    std::uint64_t SteadyMs() override { return EnvWrapper::SteadyMs() + offsetMs.load(); }
    // One millisecond beyond the interval, so the result doesn't depend on how the exact end is
    // treated.
    void PassSkipInterval() { offsetMs += kLogSkipIntervalMs + 1; }
    std::atomic<int> opens{0};
    std::atomic<std::uint64_t> offsetMs{0};
};

struct SquatterCase {
    const char* name;
    int instances;
    int accepts;          // connections it accepts and holds; 0: it never accepts
    bool takeEveryPlace;  // the test holds every free place of the pipe first
    std::size_t units;    // length of the line that is dropped
};

// A line longer than any pipe buffers stalls in its writes; a short one waits
// for a place.
const SquatterCase kSquatters[] = {
    {"accepts_and_never_reads", 1, 1, false, 300000},
    {"holds_every_instance", 2, 2, true, 3000},
    {"never_accepts", 1, 0, true, 3000},
};

class LogSquatter : public ::testing::TestWithParam<SquatterCase> {};

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The first send pays for finding the server stuck, later ones return false without opening the
// pipe, and one new attempt is made once the interval has passed.
TEST_P(LogSquatter, LineIsDroppedWithinTheBoundThenTheServerIsSkippedForTheInterval) {
    const SquatterCase& c = GetParam();
    SkipClockEnv env;
    platform::ScopedEnv scoped(env);
    {
        // The inner block ends the stall server's life before LogCapture starts below.
        testing_support::StallServer squatter(kLogServerPipeName, c.instances, c.accepts);
        ASSERT_TRUE(squatter.Ok());
        if (c.takeEveryPlace) {
            ASSERT_GE(squatter.TakeEveryPlace(), 1u);
        }
        // Taken after the setup, so opens made while filling the pipe's places don't count.
        const int before = env.opens.load();
        const std::wstring line(c.units, L'x');

        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(SendToLogServer(line.c_str()));
        // Exactly one open: a stalled line is dropped, not retried on a new connection.
        EXPECT_EQ(env.opens.load(), before + 1);
        for (int i = 0; i < 3; ++i) EXPECT_FALSE(SendToLogServer(L"skipped"));
        // Within the interval nothing more is tried.
        EXPECT_EQ(env.opens.load(), before + 1);
        // Generous: before the bound a stuck server held a line for seconds.
        EXPECT_LT(SecondsSince(start), 2.0);

        env.PassSkipInterval();
        // This attempt fails too and starts a new interval, which is why the clock has to be moved
        // again before the working server is tried.
        EXPECT_FALSE(SendToLogServer(line.c_str()));
        EXPECT_EQ(env.opens.load(), before + 2);
    }
    // Once the interval has passed again, a working log server gets lines.
    LogCapture server;
    ASSERT_TRUE(server.Ok());
    env.PassSkipInterval();
    EXPECT_TRUE(SendLogWrite(1, 2, 3, 'D', L"f", 4, L"delivered"));
    EXPECT_TRUE(server.WaitForText(L"delivered", kWait));
}

INSTANTIATE_TEST_SUITE_P(Squatters, LogSquatter, ::testing::ValuesIn(kSquatters),
                         [](const auto& info) { return std::string(info.param.name); });

// A server that isn't there fails quickly, so it must not cause skipping; otherwise lines would be
// lost just after a log server starts.
TEST(LogWriteNoServer, MissingServerStartsNoSkipInterval) {
    SkipClockEnv env;
    platform::ScopedEnv scoped(env);
    EXPECT_FALSE(SendToLogServer(L"nobody"));
    EXPECT_FALSE(SendToLogServer(L"nobody again"));
    // Both sends reached the pipe open; a skip interval would have left the count at 1.
    EXPECT_EQ(env.opens.load(), 2);
    LogCapture server;
    ASSERT_TRUE(server.Ok());
    // Delivered without moving the clock, unlike after a stalled server.
    EXPECT_TRUE(SendLogWrite(1, 2, 3, 'D', L"f", 4, L"at once"));
    EXPECT_TRUE(server.WaitForText(L"at once", kWait));
}

}  // namespace
