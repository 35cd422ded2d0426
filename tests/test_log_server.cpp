// The log server program, started as a child process: the line it prints for
// each message, malformed messages skipped, --out, and the level word.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "liblogclient/logcl_command.h"
#include "pipe/CPipeClient.h"
#include "platform/level_word.h"
#include "support/child_process.h"
#include "support/log_capture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing_support::ChildProcess;

constexpr auto kWait = std::chrono::seconds(20);

std::unique_ptr<ChildProcess> StartServer(const std::vector<std::string>& args) {
    std::string error;
    auto child = ChildProcess::Start("cmpexa-log-server", args, &error);
    EXPECT_NE(child, nullptr) << error;
    return child;
}

// Writes bytes on one connection, retrying the connect while the server is
// still starting. False when it never came up.
bool SendRaw(const std::string& bytes) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
        CPipeClient client;
        if (client.Init(kLogServerPipeName)) {
            std::uint32_t size = static_cast<std::uint32_t>(bytes.size());
            return client.Write(bytes.data(), &size);
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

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

std::string LocalTime(std::time_t t) {
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", std::localtime(&t));
    return text;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();  // Windows text mode
        lines.push_back(line);
    }
    return lines;
}

// Waits for the child to exit by itself with status 0.
void ExpectCleanExit(ChildProcess& child) {
    int code = -1;
    ASSERT_TRUE(child.Wait(kWait, &code)) << "still running; stderr: " << child.Stderr();
    EXPECT_EQ(code, 0) << child.Stderr();
}

TEST(LogServer, PrintsOneLineForAMessage) {
    auto server = StartServer({"--max-messages", "1"});
    ASSERT_NE(server, nullptr);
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
        const std::wstring text = L"level case " + std::to_wstring(i) + L".";
        ASSERT_TRUE(SendMessage(1700000000, cases[i].level, L"f.cpp", i, text.c_str()));
    }
    ExpectCleanExit(*server);
    const std::string out = server->Stdout();
    for (int i = 0; i < count; ++i) {
        const std::string expected = std::string("pid=4660 tid=291 ") + cases[i].shown +
                                     " f.cpp:" + std::to_string(i) + " level case " +
                                     std::to_string(i) + ".";
        EXPECT_THAT(out, HasSubstr(expected)) << "level " << cases[i].level;
    }
}

TEST(LogServer, EmptySourceFileAndControlCharactersStayOnOneLine) {
    auto server = StartServer({"--max-messages", "1"});
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(SendMessage(1700000000, 'D', L"", -3, L"two\r\nlines\ttab"));
    ExpectCleanExit(*server);
    const auto lines = Lines(server->Stdout());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr(" D(68) -:-3 two\\r\\nlines\ttab"));
}

TEST(LogServer, MalformedMessagesAreReportedAndSkipped) {
    auto server = StartServer({"--max-messages", "1"});
    ASSERT_NE(server, nullptr);
    using testing_support::EncodeUtf16Message;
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
    ASSERT_TRUE(SendMessage(1700000000, 'D', L"f", 1, L"caf\u00e9 \U0001F600"));
    ExpectCleanExit(*server);
    EXPECT_THAT(server->Stdout(), HasSubstr("f:1 caf\xC3\xA9 \xF0\x9F\x98\x80"));
}

TEST(LogServer, ClientsSendingAtOnceAreAllPrinted) {
    constexpr int kThreads = 4;
    constexpr int kEach = 5;
    auto server = StartServer({"--max-messages", std::to_string(kThreads * kEach)});
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(SendMessage(1700000000, 'D', L"f", 0, L"warm-up"));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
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
    auto server = StartServer({"--out", path, "--max-messages", "2"});
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(SendMessage(1700000000, 'E', L"b.cpp", 2, L"second run one"));
    ASSERT_TRUE(SendMessage(1700000000, 'E', L"b.cpp", 3, L"second run two"));
    ExpectCleanExit(*server);
    EXPECT_THAT(server->Stdout(), IsEmpty());
    const auto lines = Lines(testing_support::ReadWholeFile(path));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[0], HasSubstr("W(87) a.cpp:1 first run"));
    EXPECT_THAT(lines[1] + lines[2], HasSubstr("second run one"));
    EXPECT_THAT(lines[1] + lines[2], HasSubstr("second run two"));
    testing_support::RemoveFile(path);
}

TEST(LogServer, StopsCleanlyOnTermination) {
    auto server = StartServer({});
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(SendMessage(1700000000, 'D', L"f", 1, L"before stop"));
    ASSERT_TRUE(server->WaitForStdout("before stop", kWait));
    if (!server->RequestStop()) GTEST_SKIP() << "no stop request for a console-less child here";
    ExpectCleanExit(*server);
}

TEST(LogServer, SecondServerCannotOwnThePipe) {
    auto first = StartServer({});
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(SendMessage(1700000000, 'D', L"f", 1, L"up"));
    ASSERT_TRUE(first->WaitForStdout("up", kWait));
    auto second = StartServer({});
    ASSERT_NE(second, nullptr);
    int code = -1;
    ASSERT_TRUE(second->Wait(kWait, &code));
    EXPECT_EQ(code, 1);
    EXPECT_THAT(second->Stderr(), HasSubstr("cannot own"));
    first->Terminate();
}

// Puts the level word back as it was. Holds the section open as a library
// user does: on Windows a section lives only while someone holds it.
class LevelWordTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_had = platform::ReadLevelWord(&m_saved);
        m_section.Reset(platform::OpenOrCreateLevelSection());
        ASSERT_TRUE(m_section.Valid());
    }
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
    const WordCase cases[] = {{"N", 0x1FFFF}, {"F", 0x10002}, {"E", 0x10004}, {"W", 0x10005},
                              {"I", 0x10007}, {"D", 0x10009}, {"off", 0}};
    for (const WordCase& c : cases) {
        auto setter = StartServer({"--level", c.level, "--set-only"});
        ASSERT_NE(setter, nullptr);
        ExpectCleanExit(*setter);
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
    ASSERT_TRUE(SendMessage(1700000000, 'D', L"f", 1, L"served"));
    ASSERT_TRUE(server->WaitForStdout("served", kWait));
    std::uint32_t word = 0;
    EXPECT_TRUE(platform::ReadLevelWord(&word));
    EXPECT_EQ(word, 0x10005u);
    platform::WriteLevelWord(had ? saved : 0);
    server->Terminate();
}

TEST(LogServerUsage, BadArgumentsExitWithUsage) {
    const std::vector<std::vector<std::string>> bad = {
        {"--level", "X"},         {"--level"},
        {"--set-only"},           {"--max-messages", "0"},
        {"--max-messages", "-1"}, {"--instances", "abc"},
        {"--frobnicate"}};
    for (const auto& args : bad) {
        auto child = StartServer(args);
        ASSERT_NE(child, nullptr);
        int code = -1;
        ASSERT_TRUE(child->Wait(kWait, &code)) << args[0];
        EXPECT_EQ(code, 2) << args[0];
        EXPECT_THAT(child->Stderr(), HasSubstr("usage:")) << args[0];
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

}  // namespace
