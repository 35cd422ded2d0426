// The log server program, started as a child process: the line it prints for
// each message, malformed messages skipped, --out, and the level word.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "liblogclient/logcl_command.h"
#include "pipe/CPipeClient.h"
#include "platform/level_word.h"
#include "support/child_process.h"
#include "support/json_reader.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/text_lines.h"
#include "support/trickle_client.h"

namespace {

using testing_support::Lines;

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing_support::ChildProcess;

// Starts the log server as a real child process, sends it messages over its named pipe, and checks
// the lines, files, exit status and shared level word that result. The usual order is StartServer,
// a send, ExpectCleanExit, and only then a look at the whole of Stdout or Stderr. The first send
// doubles as the wait for start-up, because SendRaw retries the connect until the pipe answers. A
// server given --max-messages ends by itself once that many lines are printed; the others are
// stopped or terminated by the test. The servers share one pipe name and the level word is
// machine-wide, so these tests must not run side by side.
constexpr auto kWait = std::chrono::seconds(20);

// A failed start is recorded with EXPECT, which does not leave the function, so null is still
// returned. Callers need their own ASSERT_NE before they use the child.
std::unique_ptr<ChildProcess> StartServer(const std::vector<std::string>& args) {
    std::string error;
    auto child = ChildProcess::Start("cmpexa-log-server", args, &error);
    EXPECT_NE(child, nullptr) << error;
    return child;
}

// Writes bytes on one connection, retrying the connect while the server is
// still starting. False when it never came up.
bool SendRaw(const std::string& bytes) {
    // The steady clock keeps the bound right even if the wall clock is set while the test runs.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
        // A fresh client is made for each attempt and goes out of scope on return, so a connection
        // made here carries one message at most.
        CPipeClient client;
        if (client.Init(kLogServerPipeName)) {
            std::uint32_t size = static_cast<std::uint32_t>(bytes.size());
            // True says only that the bytes were written, not that the server accepted them. The
            // malformed-message test depends on this, since its sends are expected to succeed.
            return client.Write(bytes.data(), &size);
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Builds the command and seven fields in the order time, pid, tid, level, file, line, text, with
// the tid fixed at 291. The casts choose the Append overload, so pid and tid go out unsigned and
// the others signed. Text passes through c_str(), so it ends at the first zero character.
bool SendMessageFrom(std::uint32_t pid, std::int32_t time, int level, const wchar_t* file, int line,
                     const std::wstring& text) {
    CCmdProtocol message(L"LOG_WRITE");
    message.Append(time)
        .Append(pid)
        .Append(std::uint32_t{291})
        .Append(static_cast<std::int32_t>(level))
        .Append(file)
        .Append(static_cast<std::int32_t>(line))
        .Append(text.c_str());
    return SendRaw(testing_support::EncodeUtf16Message(message.GetText()));
}

// Sends the same fields with the pid fixed at 4660, which is why the expected lines spell out
// "pid=4660 tid=291". It goes through SendRaw and so can be the first send after a start.
bool SendMessage(std::int32_t time, int level, const wchar_t* file, int line, const wchar_t* text) {
    CCmdProtocol message(L"LOG_WRITE");
    message.Append(time)
        .Append(std::uint32_t{4660})
        .Append(std::uint32_t{291})
        .Append(static_cast<std::int32_t>(level))
        .Append(file)
        .Append(static_cast<std::int32_t>(line))
        .Append(text);
    return SendRaw(testing_support::EncodeUtf16Message(message.GetText()));
}

// The ISO 8601 local time the server shows for a second long past: the
// receiving clock is past that second, so its milliseconds are kept at 999.
// The offset comes from mktime reading the UTC fields as local time.
std::string LocalTime(std::time_t t) {
    // The result is copied at once because localtime and gmtime may share one static buffer, and
    // the next call could overwrite it.
    std::tm local = *std::localtime(&t);
    std::tm asLocal = *std::gmtime(&t);
    // gmtime leaves the daylight flag at 0. Taking it from the local time makes mktime apply the
    // same offset that was in force at t; otherwise the result would be an hour off in summer
    // time.
    asLocal.tm_isdst = local.tm_isdst;
    // In a zone 5:30 east of UTC, mktime reads the UTC fields as a moment 19800 s before t, so the
    // difference is 19800 and the offset is 330 minutes. West of UTC it is negative, such as -195
    // for 3:15.
    const long offset = static_cast<long>(t - std::mktime(&asLocal)) / 60;
    char text[48];
    const std::size_t n = std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &local);
    // The sign is printed by itself and both parts use the absolute value. With -195 that gives
    // "-03:15", where plain division and remainder would give -3 and -15 and repeat the sign. It
    // also keeps the sign of an offset of less than an hour.
    std::snprintf(text + n, sizeof(text) - n, ".999%c%02ld:%02ld", offset < 0 ? '-' : '+',
                  std::labs(offset) / 60, std::labs(offset) % 60);
    return text;
}

// Waits for the child to exit by itself with status 0.
void ExpectCleanExit(ChildProcess& child) {
    // Starting at -1 means a status that was never filled in cannot pass as 0. The ASSERT leaves
    // only this helper: the calling test is marked failed but goes on to its next line.
    int code = -1;
    ASSERT_TRUE(child.Wait(kWait, &code)) << "still running; stderr: " << child.Stderr();
    EXPECT_EQ(code, 0) << child.Stderr();
}

TEST(LogServer, PrintsOneLineForAMessage) {
    auto server = StartServer({"--max-messages", "1"});
    ASSERT_NE(server, nullptr);
    // The character 'E' is passed as an int, so the level on the wire is 69 and the line shows
    // "E(69)". The text line keeps the leading "[][svc.exe]", while the JSON form splits the
    // module off.
    ASSERT_TRUE(SendMessage(1700000000, 'E', L"C:\\src\\svc_main", 74, L"[][svc.exe]X failed"));
    ExpectCleanExit(*server);
    const std::string expected =
        LocalTime(1700000000) + " pid=4660 tid=291 E(69) C:\\src\\svc_main:74 [][svc.exe]X failed";
    EXPECT_THAT(Lines(server->Stdout()), ::testing::ElementsAre(expected));
}

TEST(LogServer, ShowsEachLevelAsClassLetterAndNumber) {
    struct LevelCase {
        int level;
        const char* shown;
    };
    // The cases pin the range that gets a letter. Numbers such as 8, 71 and 255, which belong to
    // no other class, show as D, while 256, 300 and -1 lie outside it and show as a bare number
    // with no letter or brackets.
    const LevelCase cases[] = {
        {0, "F(0)"},     {2, "F(2)"},    {'F', "F(70)"}, {3, "E(3)"},  {4, "E(4)"},
        {'E', "E(69)"},  {5, "W(5)"},    {'W', "W(87)"}, {6, "I(6)"},  {7, "I(7)"},
        {'I', "I(73)"},  {'N', "N(78)"}, {'D', "D(68)"}, {8, "D(8)"},  {71, "D(71)"},
        {255, "D(255)"}, {256, "256"},   {-1, "-1"},     {300, "300"},
    };
    const int count = static_cast<int>(std::size(cases));
    auto server = StartServer({"--max-messages", std::to_string(count)});
    ASSERT_NE(server, nullptr);
    for (int i = 0; i < count; ++i) {
        // The index goes into both the line number and the text, so an expected string can match
        // one case only, even where two cases show the same letter.
        const std::wstring text = L"level case " + std::to_wstring(i) + L".";
        ASSERT_TRUE(SendMessage(1700000000, cases[i].level, L"f.cpp", i, text.c_str()));
    }
    ExpectCleanExit(*server);
    const std::string out = server->Stdout();
    for (int i = 0; i < count; ++i) {
        // The string starts after the time, so it does not depend on the zone. Level 256 is case
        // 16 and must appear as "pid=4660 tid=291 256 f.cpp:16 level case 16.". The search covers
        // the whole output, so the order of the lines does not matter.
        const std::string expected = std::string("pid=4660 tid=291 ") + cases[i].shown +
                                     " f.cpp:" + std::to_string(i) + " level case " +
                                     std::to_string(i) + ".";
        EXPECT_THAT(out, HasSubstr(expected)) << "level " << cases[i].level;
    }
}

TEST(LogServer, EmptySourceFileAndControlCharactersStayOnOneLine) {
    auto server = StartServer({"--max-messages", "1"});
    ASSERT_NE(server, nullptr);
    // An empty file name is shown as "-", so with line -3 the place reads "-:-3". CR and LF become
    // a backslash and a letter, because a raw one would split the line; the tab stays as it is.
    ASSERT_TRUE(SendMessage(1700000000, 'D', L"", -3, L"two\r\nlines\ttab"));
    ExpectCleanExit(*server);
    const auto lines = Lines(server->Stdout());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr(" D(68) -:-3 two\\r\\nlines\ttab"));
}

TEST(LogServer, MalformedMessagesAreReportedAndSkipped) {
    // The limit of one also proves that malformed messages are not counted. If they were, the
    // server would exit before the good message sent last.
    auto server = StartServer({"--max-messages", "1"});
    ASSERT_NE(server, nullptr);
    using testing_support::EncodeUtf16Message;
    // Each entry breaks a different rule. Cutting at 20 bytes leaves ten UTF-16 units, just
    // "LOG_WRITE" and its tab, with no zero unit at the end. The field count includes the command,
    // so the entry that stops after the line number has 7. 99999999999 does not fit in 32 bits,
    // and 600000 characters exceed the server's length limit.
    const std::string malformed[] = {
        std::string("abc", 3),                                                // odd byte count
        EncodeUtf16Message(L"LOG_WRITE\t1\t2\t3\t4\tf\t5\tt").substr(0, 20),  // truncated
        EncodeUtf16Message(L"LOG_WRITE\t1\t2\t3\t4\tf\t5"),                   // 7 fields
        EncodeUtf16Message(L"LOG_READ\t1\t2\t3\t4\tf\t5\tt"),                 // other command
        EncodeUtf16Message(L"LOG_WRITE\t1\tpid\t3\t4\tf\t5\tt"),              // not a number
        EncodeUtf16Message(L"LOG_WRITE\t1\t2\t3\t4\tf\t99999999999\tt"),      // out of range
        EncodeUtf16Message(L"LOG_WRITE\t1\t2\t3\t4\tf\t5\t" + std::wstring(600000, L'x')),
    };
    for (const std::string& bytes : malformed) ASSERT_TRUE(SendRaw(bytes));
    ASSERT_TRUE(SendMessage(1700000000, 'I', L"ok.cpp", 1, L"still serving"));
    ExpectCleanExit(*server);
    const auto lines = Lines(server->Stdout());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("I(73) ok.cpp:1 still serving"));
    const std::string err = server->Stderr();
    // One report for each malformed message is required, so the count also covers the two number
    // errors, whose wording is not checked below.
    std::size_t reports = 0;
    for (const std::string& line : Lines(err)) {
        if (line.find("malformed") != std::string::npos) ++reports;
    }
    EXPECT_EQ(reports, std::size(malformed)) << err;
    EXPECT_THAT(err, HasSubstr("odd byte count"));
    EXPECT_THAT(err, HasSubstr("no terminating zero unit"));
    EXPECT_THAT(err, HasSubstr("fewer than 8 fields"));
    EXPECT_THAT(err, HasSubstr("not LOG_WRITE"));
    EXPECT_THAT(err, HasSubstr("longer than"));
}

TEST(LogServer, LongMessageInSeveralPiecesPrintsWhole) {
    auto server = StartServer({"--max-messages", "1"});
    ASSERT_NE(server, nullptr);
    std::wstring text = L"[][svc.exe]";
    std::string expected = "[][svc.exe]";
    // The wide and the narrow string grow together, 3000 letters after an 11-character prefix. The
    // letters run through the alphabet, with i = 27 giving 'b', so a piece lost, repeated or
    // swapped on the way would show in the comparison.
    for (int i = 0; i < 3000; ++i) {
        text += static_cast<wchar_t>(L'a' + i % 26);
        expected += static_cast<char>('a' + i % 26);
    }
    ASSERT_TRUE(SendMessage(1700000000, 'D', L"big.cpp", 1, text.c_str()));
    ExpectCleanExit(*server);
    const auto lines = Lines(server->Stdout());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::EndsWith(" big.cpp:1 " + expected));
}

TEST(LogServer, TextOutsideAsciiIsPrintedAsUtf8) {
    auto server = StartServer({"--max-messages", "1"});
    ASSERT_NE(server, nullptr);
    // The last character is a surrogate pair where wchar_t has 16 bits and a single unit where it
    // has 32. Both must come out as the same four UTF-8 bytes.
    ASSERT_TRUE(SendMessage(1700000000, 'D', L"f", 1, L"caf\u00e9 \U0001F600"));
    ExpectCleanExit(*server);
    EXPECT_THAT(server->Stdout(), HasSubstr("f:1 caf\xC3\xA9 \xF0\x9F\x98\x80"));
}

TEST(LogServer, ClientsSendingAtOnceAreAllPrinted) {
    constexpr int kThreads = 4;
    constexpr int kEach = 5;
    auto server = StartServer({"--max-messages", std::to_string(kThreads * kEach)});
    ASSERT_NE(server, nullptr);
    // This send goes through SendRaw and so waits until the pipe is up, while the threads below
    // call SendLogWrite with no retry around it. It counts towards the limit.
    ASSERT_TRUE(SendMessage(1700000000, 'D', L"f", 0, L"warm-up"));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Thread 0 sends one message fewer to make up for the warm-up: 4 + 5 + 5 + 5 + 1 = 20,
            // which is the limit. One more would find the server gone, and one fewer would leave
            // it running.
            for (int i = 0; i < kEach - (t == 0 ? 1 : 0); ++i) {
                const std::wstring text =
                    L"t" + std::to_wstring(t) + L"m" + std::to_wstring(i) + L".";
                EXPECT_TRUE(SendLogWrite(1700000000, 1, 2, 'D', L"f", 1, text.c_str()));
            }
        });
    }
    for (std::thread& th : threads) th.join();
    ExpectCleanExit(*server);
    const std::string out = server->Stdout();
    EXPECT_EQ(Lines(out).size(), static_cast<std::size_t>(kThreads * kEach));
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kEach - (t == 0 ? 1 : 0); ++i) {
            // The leading space and the closing full stop bound the text, so a match must be that
            // whole word and not part of a longer one.
            EXPECT_THAT(out, HasSubstr(" t" + std::to_string(t) + "m" + std::to_string(i) + "."));
        }
    }
}

TEST(LogServer, OutAppendsToTheFileAndLeavesStdoutEmpty) {
    const std::string path = testing_support::MakeTempFilePath();
    ASSERT_FALSE(path.empty());
    {
        // Seed the file through a first server run, so that nothing but the
        // program under test writes to it.
        auto first = StartServer({"--out", path, "--max-messages", "1"});
        ASSERT_NE(first, nullptr);
        ASSERT_TRUE(SendMessage(1700000000, 'W', L"a.cpp", 1, L"first run"));
        ExpectCleanExit(*first);
    }
    // The first server has exited by now, so its line is already in the file and the pipe name is
    // free. A server that truncated the file would leave two lines here instead of three.
    auto server = StartServer({"--out", path, "--max-messages", "2"});
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(SendMessage(1700000000, 'E', L"b.cpp", 2, L"second run one"));
    ASSERT_TRUE(SendMessage(1700000000, 'E', L"b.cpp", 3, L"second run two"));
    ExpectCleanExit(*server);
    EXPECT_THAT(server->Stdout(), IsEmpty());
    const auto lines = Lines(testing_support::ReadWholeFile(path));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[0], HasSubstr("W(87) a.cpp:1 first run"));
    // The two lines are joined before the search because they came over separate connections and
    // their order is not relied on. Only the first run's line has a fixed place.
    EXPECT_THAT(lines[1] + lines[2], HasSubstr("second run one"));
    EXPECT_THAT(lines[1] + lines[2], HasSubstr("second run two"));
    testing_support::RemoveFile(path);
}

TEST(LogServer, StopsCleanlyOnTermination) {
    auto server = StartServer({});
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(SendMessage(1700000000, 'D', L"f", 1, L"before stop"));
    // The stop is requested only after the line has been printed, so the test stops a server that
    // is known to be serving and not one still starting.
    ASSERT_TRUE(server->WaitForStdout("before stop", kWait));
    if (!server->RequestStop()) GTEST_SKIP() << "no stop request for a console-less child here";
    ExpectCleanExit(*server);
}

TEST(LogServer, SecondServerCannotOwnThePipe) {
    auto first = StartServer({});
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(SendMessage(1700000000, 'D', L"f", 1, L"up"));
    // Waiting for the line proves that the first server owns the pipe. Without it the two could
    // race for the name, and the one expected to fail might win.
    ASSERT_TRUE(first->WaitForStdout("up", kWait));
    auto second = StartServer({});
    ASSERT_NE(second, nullptr);
    int code = -1;
    ASSERT_TRUE(second->Wait(kWait, &code));
    // Status 1 marks a failure to serve, distinct from the 2 that a usage error gives.
    EXPECT_EQ(code, 1);
    EXPECT_THAT(second->Stderr(),
                HasSubstr("cmpexa-log-server: \\\\.\\pipe\\Log_ServerNamePipe is already served "
                          "by another process"));
    // The first server has no message limit and would not end by itself. It is ended by force
    // here, so its exit status is not checked.
    first->Terminate();
}

// Puts the level word back as it was. Holds the section open as a library
// user does: on Windows a section lives only while someone holds it.
class LevelWordTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The word is read before the section is opened, because opening may create the section.
        // Read afterwards, m_had could no longer tell whether a word had been there before the
        // test.
        m_had = platform::ReadLevelWord(&m_saved);
        m_section.Reset(platform::OpenOrCreateLevelSection());
        ASSERT_TRUE(m_section.Valid());
    }
    // Where no word could be read before, 0 is written, the same value that the "off" level gives.
    // The section handle is a member and outlives TearDown, so the write still has a section to go
    // to.
    void TearDown() override { platform::WriteLevelWord(m_had ? m_saved : 0); }

  private:
    bool m_had = false;
    std::uint32_t m_saved = 0;
    platform::UniqueHandle m_section;
};

TEST_F(LevelWordTest, SetOnlyWritesTheWordForEachLevel) {
    struct WordCase {
        const char* level;
        std::uint32_t word;
    };
    const WordCase cases[] = {{"N", 0x1FFFF},       {"F", 0x10002},      {"E", 0x10004},
                              {"W", 0x10005},       {"I", 0x10007},      {"D", 0x10009},
                              {"off", 0},           {"notice", 0x1FFFF}, {"Fatal", 0x10002},
                              {"e", 0x10004},       {"ERROR", 0x10004},  {"warn", 0x10005},
                              {"Warning", 0x10005}, {"info", 0x10007},   {"information", 0x10007},
                              {"d", 0x10009},       {"Debug", 0x10009},  {"OFF", 0}};
    for (const WordCase& c : cases) {
        auto setter = StartServer({"--level", c.level, "--set-only"});
        ASSERT_NE(setter, nullptr);
        // With --set-only the program exits without serving, so no message is sent. The word can
        // still be read afterwards because the fixture holds the section open.
        ExpectCleanExit(*setter);
        // No case expects this value, so a read that left the variable untouched could not pass
        // for a right answer.
        std::uint32_t word = 0xDEADBEEF;
        ASSERT_TRUE(platform::ReadLevelWord(&word)) << c.level;
        EXPECT_EQ(word, c.word) << c.level;
    }
}

// Without anyone else holding the section, the server keeps the word
// published while it serves.
TEST(LogServerLevel, LevelAtStartIsPublishedWhileServing) {
    std::uint32_t saved = 0;
    const bool had = platform::ReadLevelWord(&saved);
    auto server = StartServer({"--level", "W"});
    ASSERT_NE(server, nullptr);
    // The D message is printed although the published level is W: --level sets the shared word and
    // does not filter what arrives at the server.
    ASSERT_TRUE(SendMessage(1700000000, 'D', L"f", 1, L"served"));
    ASSERT_TRUE(server->WaitForStdout("served", kWait));
    std::uint32_t word = 0;
    EXPECT_TRUE(platform::ReadLevelWord(&word));
    EXPECT_EQ(word, 0x10005u);
    // The old word is put back before the server is terminated. By then the server may be the only
    // holder of the section, and after its end there might be nothing left to write to.
    platform::WriteLevelWord(had ? saved : 0);
    server->Terminate();
}

// A usage error is one line: the problem, then where to look.
TEST(LogServerUsage, BadArgumentsExitWithOneLine) {
    struct UsageCase {
        std::vector<std::string> args;
        const char* problem;
    };
    // The cases cover a value that is unknown, missing, zero, negative or not a number, an option
    // that needs another, and an unknown option. In the last case the first --pid is good and the
    // second is not, so one valid value does not excuse a later bad one.
    const UsageCase cases[] = {
        {{"--level", "X"}, "unknown level 'X'"},
        {{"--level"}, "option '--level' needs a value"},
        {{"--set-only"}, "--set-only needs --level"},
        {{"--max-messages", "0"}, "bad value '0' for --max-messages"},
        {{"--max-messages", "-1"}, "bad value '-1' for --max-messages"},
        {{"--instances", "abc"}, "bad value 'abc' for --instances"},
        {{"--frobnicate"}, "unknown option '--frobnicate'"},
        {{"--show", "errors"}, "unknown level 'errors' for --show"},
        {{"--pid", "1", "--pid", "x"}, "bad value 'x' for --pid"},
    };
    for (const UsageCase& c : cases) {
        SCOPED_TRACE(c.args[0]);
        auto child = StartServer(c.args);
        ASSERT_NE(child, nullptr);
        int code = -1;
        ASSERT_TRUE(child->Wait(kWait, &code));
        EXPECT_EQ(code, 2);
        // ElementsAre with a single entry demands exactly one line, so extra usage text on stderr
        // would fail the test. Stdout must stay empty, which keeps errors out of piped output.
        EXPECT_THAT(Lines(child->Stderr()),
                    ::testing::ElementsAre(std::string("cmpexa-log-server: ") + c.problem +
                                           ". Try 'cmpexa-log-server --help'."));
        EXPECT_THAT(child->Stdout(), IsEmpty());
    }
}

TEST(LogServerUsage, HelpDescribesTheLineAndTheOptions) {
    auto child = StartServer({"--help"});
    ASSERT_NE(child, nullptr);
    ExpectCleanExit(*child);
    const std::string out = child->Stdout();
    EXPECT_THAT(out, HasSubstr("--out FILE"));
    EXPECT_THAT(out, HasSubstr("--level"));
    EXPECT_THAT(out, HasSubstr("--set-only"));
    EXPECT_THAT(out, HasSubstr("--max-messages"));
    EXPECT_THAT(out, Not(IsEmpty()));
}

// ---- time, JSON and display filters ---------------------------------------

// The local time follows the zone the server runs in, offset included
// (TZ in the POSIX form, which both C runtimes read: "CMP-05:30" is five and a
// half hours east of UTC). 1700000000 is 2023-11-14T22:13:20Z.
TEST(LogServerTime, LineStartsWithIsoLocalTimeAndOffset) {
    struct ZoneCase {
        const char* tz;
        const char* start;
    };
    // In the first zone 22:13:20 plus 5:30 passes midnight and gives 03:43:20 on the 15th. In the
    // second, 22:13:20 minus 3:15 gives 18:58:20 on the 14th. The POSIX sign runs opposite to the
    // printed one, so CMP+03:15 shows as -03:15.
    const ZoneCase cases[] = {
        {"CMP-05:30", "2023-11-15T03:43:20.999+05:30 pid=4660 tid=291 E(69) f.cpp:1 zoned"},
        {"CMP+03:15", "2023-11-14T18:58:20.999-03:15 pid=4660 tid=291 E(69) f.cpp:1 zoned"},
        {"UTC0", "2023-11-14T22:13:20.999+00:00 pid=4660 tid=291 E(69) f.cpp:1 zoned"},
    };
    for (const ZoneCase& c : cases) {
        SCOPED_TRACE(c.tz);
        // The variable has to be set before StartServer, since a child takes its environment when
        // it starts. It goes out of scope with each pass, so one zone does not carry over into the
        // next case.
        testing_support::ScopedEnvironmentVariable tz("TZ", c.tz);
        auto server = StartServer({"--max-messages", "1"});
        ASSERT_NE(server, nullptr);
        ASSERT_TRUE(SendMessage(1700000000, 'E', L"f.cpp", 1, L"zoned"));
        ExpectCleanExit(*server);
        EXPECT_THAT(Lines(server->Stdout()), ::testing::ElementsAre(c.start));
    }
}

// A message of this very second shows the receiving clock's milliseconds.
TEST(LogServerTime, CurrentMessageShowsMilliseconds) {
    auto server = StartServer({"--max-messages", "1"});
    ASSERT_NE(server, nullptr);
    const auto now = static_cast<std::int32_t>(std::time(nullptr));
    ASSERT_TRUE(SendMessage(now, 'I', L"f.cpp", 2, L"now"));
    ExpectCleanExit(*server);
    const auto lines = Lines(server->Stdout());
    ASSERT_EQ(lines.size(), 1u);
    // Only the shape is checked, because the milliseconds cannot be foretold. If the second turns
    // over before the message is received, the line shows .999 and still matches.
    const std::regex pattern(
        R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d pid=4660 tid=291 I\(73\) f\.cpp:2 now$)");
    EXPECT_TRUE(std::regex_match(lines[0], pattern)) << lines[0];
}

// One message to send and what its JSON line must hold. The letter is null for a level outside 0
// to 255, and the module is null when the text has no complete "[][name]" prefix. In that case the
// shown text is the whole text, as with "[][unclosed".
struct JsonCase {
    int level;
    std::wstring file;
    std::wstring text;
    const char* levelLetter;  // null: JSON null
    const char* module;       // null: JSON null
    std::string shownText;    // UTF-8
    std::string shownFile;
};

std::vector<JsonCase> JsonCases() {
    // A lone surrogate unit, as a hostile or broken sender may send it.
    const std::wstring lone(1, static_cast<wchar_t>(0xD800));
    return {
        {'E', L"C:\\src\\svc_main", L"[][svc.exe]X failed", "E", "svc.exe", "X failed",
         "C:\\src\\svc_main"},
        {5, L"q\"uote.cpp", L"[][a.exe]say \"hi\" \\ back\\slash", "W", "a.exe",
         "say \"hi\" \\ back\\slash", "q\"uote.cpp"},
        {'D', L"", L"[][b.exe]ctl \x01\x1f\t\r\n end\x7f", "D", "b.exe",
         "ctl \x01\x1f\t\r\n end\x7f", ""},
        {'I', L"f", L"[][c.exe]caf\u00e9 \U0001F600 \u2028", "I", "c.exe",
         "caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\xA8", "f"},
        {300, L"f", L"no module" + lone + L" here", nullptr, nullptr, "no module\xEF\xBF\xBD here",
         "f"},
        {-1, L"f", L"[][unclosed", nullptr, nullptr, "[][unclosed", "f"},
    };
}

TEST(LogServerJson, EachLineParsesBackToTheMessage) {
    const std::vector<JsonCase> cases = JsonCases();
    auto server = StartServer({"--json", "--max-messages", std::to_string(cases.size())});
    ASSERT_NE(server, nullptr);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The pid carries the case number, so case 3 is sent as pid 103. Each message has its own
        // connection and the printed order is not relied on, so this is how a line finds its case
        // again.
        ASSERT_TRUE(SendMessageFrom(static_cast<std::uint32_t>(100 + i), 1700000000, cases[i].level,
                                    cases[i].file.c_str(), static_cast<int>(i), cases[i].text));
    }
    ExpectCleanExit(*server);
    const auto lines = Lines(server->Stdout());
    ASSERT_EQ(lines.size(), cases.size()) << server->Stdout();
    const std::regex time(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.999[+-]\d\d:\d\d$)");
    std::vector<bool> seen(cases.size(), false);
    for (const std::string& line : lines) {
        testing_support::JsonValue v;
        std::string error;
        ASSERT_TRUE(testing_support::ParseJson(line, &v, &error)) << error << ": " << line;
        ASSERT_EQ(v.kind, testing_support::JsonValue::Kind::kObject) << line;
        for (const char* key :
             {"time", "pid", "tid", "level", "levelNumber", "file", "line", "module", "text"}) {
            ASSERT_TRUE(v.Has(key)) << key << " missing: " << line;
        }
        // A pid below 100 wraps round to a huge unsigned value, so the single upper bound check
        // catches it too. That check has to come before cases[index] is used.
        const auto index = static_cast<std::size_t>(v["pid"].number) - 100;
        ASSERT_LT(index, cases.size()) << line;
        const JsonCase& c = cases[index];
        SCOPED_TRACE(line);
        seen[index] = true;
        EXPECT_TRUE(std::regex_match(v["time"].text, time)) << v["time"].text;
        EXPECT_EQ(v["tid"].number, 291);
        // The number is given as it was sent even where the letter is null, so a level such as 300
        // or -1 is not lost.
        EXPECT_EQ(v["levelNumber"].number, c.level);
        if (c.levelLetter != nullptr) {
            EXPECT_EQ(v["level"].text, c.levelLetter);
        } else {
            EXPECT_EQ(v["level"].kind, testing_support::JsonValue::Kind::kNull);
        }
        EXPECT_EQ(v["file"].text, c.shownFile);
        EXPECT_EQ(v["line"].number, static_cast<double>(index));
        if (c.module != nullptr) {
            EXPECT_EQ(v["module"].text, c.module);
        } else {
            EXPECT_EQ(v["module"].kind, testing_support::JsonValue::Kind::kNull);
        }
        EXPECT_EQ(v["text"].text, c.shownText);
    }
    // The number of lines equals the number of cases, so if each case was seen, none was printed
    // twice.
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_TRUE(seen[i]) << "case " << i;
}

// --show keeps a class and the more severe ones by the level word's rule,
// --pid one process; neither touches the machine-wide word.
TEST_F(LevelWordTest, DisplayFiltersLeaveTheLevelWordAlone) {
    // The word starts at D, which differs from the class named in most of the filters below, so a
    // --show that also published its level would be noticed.
    ASSERT_TRUE(platform::WriteLevelWord(0x10009));
    struct FilterCase {
        std::vector<std::string> args;
        std::vector<std::pair<std::uint32_t, int>> hidden;  // pid, level
        std::vector<std::pair<std::uint32_t, int>> shown;
    };
    // Level 20 counts as D and is hidden by --show W, while N and numbers outside 0 to 255 pass
    // it. With --show=N those two kinds are all that is left. Given together, --pid and --show
    // must both match, so pid 7 at W and pid 8 at E are both hidden. Several --pid options add up,
    // so 7 and 9 both show.
    const FilterCase cases[] = {
        {{"--show", "W"},
         {{1, 'I'}, {1, 'D'}, {1, 6}, {1, 20}},
         {{1, 'F'}, {1, 0}, {1, 'E'}, {1, 3}, {1, 'W'}, {1, 5}, {1, 'N'}, {1, 300}, {1, -1}}},
        {{"--show=N"}, {{1, 'F'}, {1, 'E'}, {1, 'D'}}, {{1, 'N'}, {1, 256}}},
        {{"--show", "D"}, {}, {{1, 'D'}, {1, 'I'}, {1, 'F'}}},
        {{"--pid", "4242"}, {{1, 'E'}, {4243, 'E'}}, {{4242, 'E'}, {4242, 'D'}}},
        {{"--pid=7", "--show", "E"}, {{7, 'W'}, {8, 'E'}}, {{7, 'E'}, {7, 'F'}}},
        {{"--show", "warning"}, {{1, 'I'}, {1, 'D'}}, {{1, 'W'}, {1, 'E'}}},
        {{"--show=e"}, {{1, 'W'}, {1, 5}}, {{1, 'E'}, {1, 4}, {1, 'F'}}},
        {{"--show", "Info"}, {{1, 'D'}, {1, 8}}, {{1, 'I'}, {1, 7}, {1, 'W'}}},
        {{"--pid", "7", "--pid=9"}, {{8, 'E'}, {10, 'E'}}, {{7, 'E'}, {9, 'D'}, {7, 'W'}}},
    };
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> args = c.args;
        args.push_back("--max-messages");
        // The limit counts shown messages only. The hidden ones are sent first: if they counted,
        // the first case's server, limited to 9, would use up 4 of those and leave before the last
        // shown message.
        args.push_back(std::to_string(c.shown.size()));
        auto server = StartServer(args);
        ASSERT_NE(server, nullptr);
        int n = 0;
        for (const auto& [pid, level] : c.hidden) {
            ASSERT_TRUE(SendMessageFrom(pid, 1700000000, level, L"f", n++, L"hidden"));
        }
        for (const auto& [pid, level] : c.shown) {
            ASSERT_TRUE(SendMessageFrom(pid, 1700000000, level, L"f", n++, L"shown"));
        }
        ExpectCleanExit(*server);
        const auto lines = Lines(server->Stdout());
        EXPECT_EQ(lines.size(), c.shown.size()) << server->Stdout();
        for (const std::string& line : lines) EXPECT_THAT(line, ::testing::EndsWith(" shown"));
        std::uint32_t word = 0;
        ASSERT_TRUE(platform::ReadLevelWord(&word));
        EXPECT_EQ(word, 0x10009u);
    }
}

// ---- connections that hold an instance ------------------------------------

// Idle clients on every instance and in the queue behind them are dropped
// soon enough that a log line waiting for an instance still gets through.
TEST(LogServerConnections, IdleClientsCannotKeepOthersOut) {
    auto server = StartServer({"--instances", "4"});
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(SendMessage(1700000000, 'D', L"f", 1, L"up"));
    ASSERT_TRUE(server->WaitForStdout("up", kWait));
    // Each idle client connects (waiting for an instance if need be) and
    // sends nothing.
    std::vector<std::unique_ptr<CPipeClient>> idle(8);
    std::vector<std::thread> connecting;
    for (auto& client : idle) {
        client = std::make_unique<CPipeClient>();
        // Init runs on a thread because it may block until an instance is free. The lambda keeps a
        // reference to the vector's element, which stays valid because the vector has its full
        // size of 8 from the start and is not resized.
        connecting.emplace_back([&client] { client->Init(kLogServerPipeName); });
    }
    // Gives the idle clients time to take the four instances and queue up, so the next send really
    // meets a full server.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(SendMessage(1700000000, 'D', L"f", 2, L"got through"));
    EXPECT_TRUE(server->WaitForStdout("got through", kWait)) << server->Stderr();
    // The threads use the clients in the vector, so they are joined before the test ends and the
    // clients are destroyed.
    for (std::thread& t : connecting) t.join();
    EXPECT_THAT(server->Stderr(), HasSubstr("connection dropped: nothing sent for 2 s"));
    server->Terminate();
}

// Sixteen clients that each trickle a byte of a message every 4 s hold no
// line back: the server makes room for them and for the line.
TEST(LogServerConnections, TricklingClientsCannotKeepOthersOut) {
    auto server = StartServer({"--max-messages", "2"});
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(SendMessage(1700000000, 'D', L"f", 1, L"up"));
    ASSERT_TRUE(server->WaitForStdout("up", kWait));
    // This is 20 UTF-16 units before any terminator, so 40 bytes. At one byte every 4 s that takes
    // 160 s, so no slow client completes a message during the test or uses up the limit of 2.
    const std::string prefix = testing_support::EncodeUtf16Message(L"LOG_WRITE\t1700000000");
    std::vector<std::unique_ptr<testing_support::TrickleClient>> slow;
    for (int i = 0; i < 16; ++i) {
        slow.push_back(std::make_unique<testing_support::TrickleClient>(kLogServerPipeName, prefix,
                                                                        std::chrono::seconds(4)));
    }
    // The clock starts only after all sixteen are connected, so the measured time is that of the
    // send and the exit alone.
    for (auto& client : slow) ASSERT_TRUE(client->WaitConnected(kWait));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(SendMessage(1700000000, 'D', L"f", 1, L"got through"));
    ExpectCleanExit(*server);
    // 8 s is less than the 10 s after which a client stalled in a message is dropped. Passing
    // therefore means that the server made room at once instead of waiting for that bound.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8))
        << "waited for a slow client's drop";
    EXPECT_THAT(server->Stdout(), HasSubstr("got through"));
}

// A client that stops in the middle of a message is dropped too.
TEST(LogServerConnections, ClientStalledInAMessageIsDropped) {
    // With a single instance the stalled client holds all of the server's capacity, so the later
    // line can pass only once that client has been dropped.
    auto server = StartServer({"--instances", "1", "--max-messages", "2"});
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(SendMessage(1700000000, 'D', L"f", 1, L"up"));
    ASSERT_TRUE(server->WaitForStdout("up", kWait));
    // The client lives until the end of the test and does not close its side, so it is the server
    // that has to end the connection.
    CPipeClient stalled;
    ASSERT_TRUE(stalled.Init(kLogServerPipeName));
    // The 1024 bytes are an even count and contain no zero unit, so the server sees an unfinished
    // message and keeps waiting for the rest.
    const std::string first = std::string(1024, 'a');
    std::uint32_t size = static_cast<std::uint32_t>(first.size());
    ASSERT_TRUE(stalled.Write(first.data(), &size));
    // The one instance is held until the stall bound; then the line passes.
    EXPECT_TRUE(SendMessage(1700000000, 'D', L"f", 2, L"after the stall"));
    ExpectCleanExit(*server);
    EXPECT_THAT(server->Stdout(), HasSubstr("after the stall"));
    EXPECT_THAT(server->Stderr(), HasSubstr("stalled for 10 s in the middle of a message"));
}

// ---- command line ---------------------------------------------------------

TEST(LogServerUsage, VersionAndOptionForms) {
    auto version = StartServer({"--version"});
    ASSERT_NE(version, nullptr);
    ExpectCleanExit(*version);
    EXPECT_THAT(Lines(version->Stdout()), ::testing::ElementsAre("cmpexa-log-server 1.0.0"));

    // Checks the "--name=value" form next to an option without a value. The message has level E
    // because --show=E must let it through: a hidden one would not count, and the server would not
    // exit.
    auto server = StartServer({"--max-messages=1", "--instances=2", "--show=E", "--json"});
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(SendMessage(1700000000, 'E', L"f", 1, L"[][x.exe]both forms"));
    ExpectCleanExit(*server);
    EXPECT_THAT(server->Stdout(), HasSubstr("\"text\": \"both forms\""));

    // --json takes no value, and "off" is accepted by --level but not by --show. After "--" the
    // word --json no longer counts as an option and is refused like any stray argument.
    for (const std::vector<std::string>& bad :
         std::vector<std::vector<std::string>>{{"--json=yes"},
                                               {"--show", "X"},
                                               {"--show=off"},
                                               {"--pid", "x"},
                                               {"--", "--json"},
                                               {"stray"}}) {
        auto child = StartServer(bad);
        ASSERT_NE(child, nullptr);
        int code = -1;
        ASSERT_TRUE(child->Wait(kWait, &code)) << bad[0];
        EXPECT_EQ(code, 2) << bad[0];
    }
}

// ---- characters never shown raw --------------------------------------------

struct ShownCase {
    std::wstring file;
    std::wstring text;
    std::string line;     // the text line from the file on: "FILE:N TEXT"
    std::string json;     // the JSON text as printed, between its quotes
    std::string decoded;  // the JSON text parsed back, UTF-8
};

std::vector<ShownCase> ShownCases() {
    // Builds a string from one code unit. Half of a surrogate pair cannot be written as a
    // universal character name in a literal, and a hex escape would swallow hex digits that follow
    // it.
    const auto unit = [](unsigned u) { return std::wstring(1, static_cast<wchar_t>(u)); };
    return {
        // C1 controls: next line, control sequence introducer.
        {L"c1.cpp", L"[][m.exe]a" + unit(0x85) + L"b" + unit(0x9B) + L"31m",
         "c1.cpp:0 [][m.exe]a\\u0085b\\u009B31m", "a\\u0085b\\u009b31m",
         "a\xC2\x85"
         "b\xC2\x9B"
         "31m"},
        // Bidirectional overrides, isolates, marks and the invisible no-break space.
        {L"bidi.cpp",
         L"[][m.exe]x" + unit(0x202E) + L"y" + unit(0x2066) + L"z" + unit(0x2069) + unit(0x200F) +
             unit(0x061C) + unit(0xFEFF) + L"." + unit(0x200E) + unit(0x202A),
         "bidi.cpp:1 [][m.exe]x\\u202Ey\\u2066z\\u2069\\u200F\\u061C\\uFEFF.\\u200E\\u202A",
         "x\\u202ey\\u2066z\\u2069\\u200f\\u061c\\ufeff.\\u200e\\u202a",
         "x\xE2\x80\xAEy\xE2\x81\xA6z\xE2\x81\xA9\xE2\x80\x8F\xD8\x9C\xEF\xBB\xBF.\xE2\x80\x8E"
         "\xE2\x80\xAA"},
        // Units that are half of no pair; a whole pair stays one character.
        {L"lone.cpp", L"[][m.exe]h" + unit(0xD800) + L"l" + unit(0xDC00) + L"e\U0001F600",
         "lone.cpp:2 [][m.exe]h\\uD800l\\uDC00e\xF0\x9F\x98\x80",
         "h\xEF\xBF\xBDl\xEF\xBF\xBD"
         "e\xF0\x9F\x98\x80",
         "h\xEF\xBF\xBDl\xEF\xBF\xBD"
         "e\xF0\x9F\x98\x80"},
        // C0 and DEL; TAB stays in the text (a TAB cannot be in the file name: it
        // would end the field).
        {L"t\vab\x1b[2J.cpp", L"[][m.exe]del\x7f esc\x1b[2J\ttab\x01",
         "t\\x0Bab\\x1B[2J.cpp:3 [][m.exe]del\\x7F esc\\x1B[2J\ttab\\x01",
         "del\\u007f esc\\u001b[2J\\ttab\\u0001", "del\x7f esc\x1b[2J\ttab\x01"},
        // The same characters in the file name and in a text without a module.
        {L"src" + unit(0x202E) + L"ppc.exe" + unit(0x85), L"plain" + unit(0x2067) + L"end",
         "src\\u202Eppc.exe\\u0085:4 plain\\u2067end", "plain\\u2067end",
         "plain\xE2\x81\xA7"
         "end"},
    };
}

// Sequences that the cases' escaped characters would be in UTF-8, shown raw.
const char* const kRawForms[] = {"\xC2\x85",     "\xC2\x9B",     "\xE2\x80\xAE", "\xE2\x81\xA6",
                                 "\xE2\x81\xA9", "\xE2\x80\x8F", "\xD8\x9C",     "\xEF\xBB\xBF",
                                 "\xE2\x80\x8E", "\xE2\x80\xAA", "\xE2\x81\xA7", "\x1b",
                                 "\x7f"};

TEST(LogServerText, EveryFieldEscapesWhatMustNeverBeShownRaw) {
    const std::vector<ShownCase> cases = ShownCases();
    auto server = StartServer({"--max-messages", std::to_string(cases.size())});
    ASSERT_NE(server, nullptr);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ASSERT_TRUE(SendMessageFrom(4660, 1700000000, 'E', cases[i].file.c_str(),
                                    static_cast<int>(i), cases[i].text));
    }
    ExpectCleanExit(*server);
    const std::string out = server->Stdout();
    const auto lines = Lines(out);
    ASSERT_EQ(lines.size(), cases.size()) << out;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The match starts at the level, which skips the time, and looks through all lines, since
        // their order is not relied on.
        EXPECT_THAT(lines, ::testing::Contains(::testing::EndsWith(" E(69) " + cases[i].line)))
            << "case " << i;
    }
    // Together with the line checks this rules out a server that prints the escaped form and the
    // raw character as well.
    for (const char* raw : kRawForms) EXPECT_THAT(out, Not(HasSubstr(raw))) << out;
}

TEST(LogServerJson, EscapesTheSameCharactersAsUnicodeEscapes) {
    const std::vector<ShownCase> cases = ShownCases();
    auto server = StartServer({"--json", "--max-messages", std::to_string(cases.size())});
    ASSERT_NE(server, nullptr);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ASSERT_TRUE(SendMessageFrom(static_cast<std::uint32_t>(100 + i), 1700000000, 'E',
                                    cases[i].file.c_str(), static_cast<int>(i), cases[i].text));
    }
    ExpectCleanExit(*server);
    const std::string out = server->Stdout();
    for (const char* raw : kRawForms) EXPECT_THAT(out, Not(HasSubstr(raw))) << out;
    const auto lines = Lines(out);
    ASSERT_EQ(lines.size(), cases.size()) << out;
    for (const std::string& line : lines) {
        testing_support::JsonValue v;
        std::string error;
        ASSERT_TRUE(testing_support::ParseJson(line, &v, &error)) << error << ": " << line;
        const auto index = static_cast<std::size_t>(v["pid"].number) - 100;
        ASSERT_LT(index, cases.size()) << line;
        // Both checks are needed. A raw character would parse back to the same text, so only the
        // search in the printed line proves the escape, and only the parsed value proves that the
        // escape means the right character.
        EXPECT_THAT(line, HasSubstr("\"text\": \"" + cases[index].json + "\"")) << index;
        EXPECT_EQ(v["text"].text, cases[index].decoded) << line;
    }
}

// ---- output under load -----------------------------------------------------

// Long lines of many clients at once each come out whole: every line parses
// and carries exactly the text its client sent.
TEST(LogServerOutput, LongLinesOfConcurrentClientsNeverInterleave) {
    constexpr int kClients = 16;
    constexpr int kEach = 12;
    const std::string path = testing_support::MakeTempFilePath();
    ASSERT_FALSE(path.empty());
    // There are as many instances as clients, so all sixteen can be connected and have a line
    // written at the same time.
    auto server = StartServer({"--json", "--out", path, "--instances", "16", "--max-messages",
                               std::to_string(kClients * kEach)});
    ASSERT_NE(server, nullptr);
    const auto textOf = [](int client, int i) {
        std::string text = "c" + std::to_string(client) + "m" + std::to_string(i) + ":";
        // Length and fill letter vary with the client and the message: client 3, message 2 gives
        // "c3m2:" and 3194 times 'f'. Pieces of two lines mixed together would therefore not
        // compare equal.
        text.append(3000 + 97 * i, static_cast<char>('a' + (client + i) % 26));
        return text;
    };
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        // c is captured by value because the loop changes it. textOf is captured by reference,
        // which is valid because the threads are joined before it goes out of scope.
        clients.emplace_back([c, &textOf] {
            for (int i = 0; i < kEach; ++i) {
                const std::string text = textOf(c, i);
                // The pid carries the client and the line number carries the message, so a parsed
                // line says which text to expect. Widening character by character works because
                // textOf yields ASCII only.
                EXPECT_TRUE(SendMessageFrom(static_cast<std::uint32_t>(c), 1700000000, 'D',
                                            L"long.cpp", i,
                                            L"[][m.exe]" + std::wstring(text.begin(), text.end())));
            }
        });
    }
    for (std::thread& t : clients) t.join();
    ExpectCleanExit(*server);
    const auto lines = Lines(testing_support::ReadWholeFile(path));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kClients * kEach));
    std::vector<int> seen(kClients * kEach, 0);
    for (const std::string& line : lines) {
        testing_support::JsonValue v;
        std::string error;
        ASSERT_TRUE(testing_support::ParseJson(line, &v, &error)) << error;
        const int c = static_cast<int>(v["pid"].number);
        const int i = static_cast<int>(v["line"].number);
        // Both numbers come from the output and are used as an index below, so they are checked
        // first.
        ASSERT_TRUE(c >= 0 && c < kClients && i >= 0 && i < kEach);
        EXPECT_EQ(v["text"].text, textOf(c, i));
        // Client 3, message 2 is slot 3 * 12 + 2 = 38. Each slot must end at 1, so a lost line and
        // a doubled one that cancel out in the total are still found.
        ++seen[c * kEach + i];
    }
    for (int n : seen) EXPECT_EQ(n, 1);
    testing_support::RemoveFile(path);
}

// logrotate's way: move the file, then SIGHUP. With clients sending all the
// while, every line arrives exactly once across the files, whole.
TEST(LogServerOutput, HangupReopensOutWithoutLosingALine) {
    const std::string path = testing_support::MakeTempFilePath();
    ASSERT_FALSE(path.empty());
    auto server = StartServer({"--out", path});
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(SendMessage(1700000000, 'D', L"f", 1, L"up"));
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    // The output goes to the file, so the file itself is polled. The search includes the newline,
    // so a line only partly written does not end the wait.
    while (testing_support::ReadWholeFile(path).find(" up\n") == std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << server->Stderr();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Finds out whether hang-ups exist here before any thread is started. It is also a first
    // hang-up with no move: the server must go on appending to the same file, which the search for
    // "up" in the first rotated file confirms later.
    if (!server->Hangup()) GTEST_SKIP() << "no hang-up signal on this platform";

    constexpr int kClients = 6;
    constexpr int kRotations = 5;
    std::atomic<bool> stop{false};
    // Thread c writes to sent[c] only, and the main thread reads it after the join, so no lock is
    // needed. The outer vector has its full size before the threads start.
    std::vector<std::vector<int>> sent(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([c, &stop, &sent] {
            for (int i = 0; !stop.load(); ++i) {
                const std::wstring text =
                    L"rot c" + std::to_wstring(c) + L"m" + std::to_wstring(i) + L".";
                // Only sends that report success are recorded. The number goes up after a failure
                // too, so a failed send leaves a gap and no number is used twice.
                if (SendLogWrite(1700000000, static_cast<std::uint32_t>(c), 1, 'D', L"rot.cpp", i,
                                 text.c_str())) {
                    sent[c].push_back(i);
                }
            }
        });
    }
    // The server reopens after a hang-up in its own time (a slow build takes
    // longer): the next rotation waits until the file is there again.
    const auto reopened = [&path] {
        for (const auto until = std::chrono::steady_clock::now() + kWait;
             std::chrono::steady_clock::now() < until;
             std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
            // Opening for reading does not create the file, so success means that the server has
            // made it again.
            if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
                std::fclose(f);
                return true;
            }
        }
        return false;
    };
    std::vector<std::string> files;
    bool rotated = true;
    for (int r = 0; r < kRotations && rotated; ++r) {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        files.push_back(path + "." + std::to_string(r));
        rotated =
            reopened() && std::rename(path.c_str(), files.back().c_str()) == 0 && server->Hangup();
    }
    rotated = rotated && reopened();
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    stop.store(true);
    for (std::thread& t : clients) t.join();
    // The result is kept in a flag and asserted only after the join. An ASSERT inside the loop
    // would leave the test with running threads, and destroying those ends the whole program.
    ASSERT_TRUE(rotated) << server->Stderr();
    // A line sent after the last reopen lands in the new file.
    ASSERT_TRUE(SendMessage(1700000000, 'D', L"f", 2, L"after the last hangup"));
    files.push_back(path);

    // The two extra lines are "up" and the one sent after the last hang-up; neither is recorded in
    // sent.
    std::size_t expected = 2;
    for (const auto& s : sent) expected += s.size();
    std::vector<std::string> lines;
    // A send can return before its line is in the file, so all files are read afresh until the
    // count is reached. On a timeout the loop just ends, and the comparison after the server's
    // exit reports the shortfall.
    for (const auto until = std::chrono::steady_clock::now() + kWait;;) {
        lines.clear();
        for (const std::string& f : files) {
            for (std::string& l : Lines(testing_support::ReadWholeFile(f)))
                lines.push_back(std::move(l));
        }
        if (lines.size() >= expected || std::chrono::steady_clock::now() > until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(server->RequestStop());
    ExpectCleanExit(*server);
    EXPECT_EQ(lines.size(), expected) << server->Stderr();

    const std::regex shape(R"(^\S+ pid=(\d+) tid=1 D\(68\) rot\.cpp:(\d+) rot c\d+m\d+\.$)");
    std::vector<std::vector<int>> count(kClients);
    // One counter for each number up to the last recorded one: with 0, 1 and 3 recorded there are
    // four slots. Number 2 keeps its slot but is not checked at the end, because its send did not
    // report success.
    for (std::size_t c = 0; c < kClients; ++c)
        count[c].assign(sent[c].empty() ? 0 : sent[c].back() + 1, 0);
    for (const std::string& line : lines) {
        if (line.find(" f:1 up") != std::string::npos ||
            line.find(" f:2 after the last hangup") != std::string::npos) {
            continue;
        }
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << "not whole: " << line;
        const auto c = static_cast<std::size_t>(std::stoul(m[1]));
        const auto i = static_cast<std::size_t>(std::stoul(m[2]));
        ASSERT_LT(c, count.size());
        ASSERT_LT(i, count[c].size()) << line;
        // The last word is compared with the pid and line fields of the same line. Parts of two
        // clients' lines run together could fit the pattern but would disagree here.
        EXPECT_EQ(line.substr(line.rfind(' ') + 1),
                  "c" + std::to_string(c) + "m" + std::to_string(i) + ".");
        ++count[c][i];
    }
    for (std::size_t c = 0; c < kClients; ++c) {
        for (int i : sent[c]) EXPECT_EQ(count[c][static_cast<std::size_t>(i)], 1) << c << "/" << i;
    }
    EXPECT_THAT(testing_support::ReadWholeFile(files.front()), HasSubstr(" f:1 up\n"));
    EXPECT_THAT(testing_support::ReadWholeFile(path), HasSubstr(" f:2 after the last hangup\n"));
    for (const std::string& f : files) testing_support::RemoveFile(f);
}

// Without --out a hang-up changes nothing: the server goes on printing and
// still stops cleanly.
TEST(LogServerOutput, HangupWithoutOutKeepsServing) {
    auto server = StartServer({});
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(SendMessage(1700000000, 'D', L"f", 1, L"before the hangup"));
    ASSERT_TRUE(server->WaitForStdout("before the hangup", kWait));
    if (!server->Hangup()) GTEST_SKIP() << "no hang-up signal on this platform";
    // The call above already sent one hang-up while finding out whether the platform has it, so
    // the server must survive two.
    ASSERT_TRUE(server->Hangup());
    ASSERT_TRUE(SendMessage(1700000000, 'D', L"f", 2, L"after the hangup"));
    EXPECT_TRUE(server->WaitForStdout("after the hangup", kWait)) << server->Stderr();
    ASSERT_TRUE(server->RequestStop());
    ExpectCleanExit(*server);
}

}  // namespace
