// The four exports, called through the built module as a host calls them,
// against in-process command-manager and log servers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cmpexa_api.h"
#include "liblogclient/logcl_command.h"
#include "platform/error_codes.h"
#include "platform/handle.h"
#include "platform/process.h"
#include "platform/utf16.h"
#include "support/child_process.h"
#include "support/cmdmsg_bytes.h"
#include "support/cmdtest_hangup_server.h"
#include "support/cmdtest_logs.h"
#include "support/cmdtest_ordered_logs.h"
#include "support/cmdtest_stall_server.h"
#include "support/file_mode.h"
#include "support/log_capture.h"
#include "support/pipe_recorder.h"
#include "support/spill_setting.h"

namespace {

using namespace std::chrono_literals;
using testing_support::LogLine;
using testing_support::PipeRecorder;

// Calls the exports against pipe servers that record, hang up or stall, and checks what each call
// leaves behind: the message bytes, the log lines in order, the thread's last error and any spill
// file. One table row per export drives the shared tests, and the helpers turn a row into a call,
// the expected arguments and the expected lines. A received message is checked by rebuilding it
// from the row and the identity it carries. Logs are read after a fence, and last errors right
// after the call, before a helper can change them.
constexpr const wchar_t* kPexaPipe = L"Global\\PexaModuleCommandManager";
constexpr const wchar_t* kConsolePipe = L"Corvane Quarle Command Handler Manager";
constexpr const wchar_t* kExportSource = L"cmpexa_CmdApiDll";

// Exactly one of the two function pointers is set in a row, and the tests take a null twoStrings
// to mean an export without arguments. The line numbers are those the log lines carry, so they
// have to follow the exports' and senders' logging. An invalidLine of 0 marks an export that has
// no input to reject.
struct ExportCase {
    const char* label;
    const wchar_t* name;
    const wchar_t* command;
    const wchar_t* pipe;
    // Served as well during the sending test, so that a message going to the wrong manager is
    // recorded there and fails the test.
    const wchar_t* otherPipe;
    cmpexaApi_twoStrings_fn twoStrings;  // null for the exports without arguments
    cmpexaApi_noArgs_fn noArgs;
    int entryLine;
    int invalidLine;
    int failedLine;
    int exitLine;
    const wchar_t* failedText;
    // The sender's open-failure line with error 2.
    int senderLevel;
    int senderLine;
    const wchar_t* senderSource;
    const wchar_t* senderOpenFailedText;
};

constexpr const wchar_t* kPexaOpenFailed =
    L"cmpexa_OutputCommand - init pipe client [Global\\PexaModuleCommandManager] failed! err=[2]";
constexpr const wchar_t* kConsoleOpenFailed =
    L"init pipe client [Corvane Quarle Command Handler Manager] failed! err=[2]";

// Row order matters: the block-list suite picks rows 0 and 1 by index and calls twoStrings without
// a null check. A row without arguments placed before them would make those tests call a null
// pointer.
const ExportCase kExports[] = {
    {"putBlackList", L"cmpexaApi_putBlackList", L"CMPEXAV2_PUT_BLACK_LIST", kPexaPipe, kConsolePipe,
     cmpexaApi_putBlackList, nullptr, 8, 13, 20, 24,
     L"cmpexaApi_putBlackList - Unable to send black list to NIVRA.", 'E', 61, L"cmpexa_OutputCmd",
     kPexaOpenFailed},
    {"putTiBlackList", L"cmpexaApi_putTiBlackList", L"CMPEXAV2_PUT_TI_BLACK_LIST", kPexaPipe,
     kConsolePipe, cmpexaApi_putTiBlackList, nullptr, 30, 35, 42, 46,
     L"cmpexaApi_putTiBlackList - Unable to send Threat Intel black list to NIVRA.", 'E', 61,
     L"cmpexa_OutputCmd", kPexaOpenFailed},
    {"purgeBlackList", L"cmpexaApi_purgeBlackList", L"CMPEXAV2_PURGE_BLACK_LIST", kPexaPipe,
     kConsolePipe, nullptr, cmpexaApi_purgeBlackList, 52, 0, 58, 62,
     L"cmpexaApi_purgeBlackList - Unable to send purge black list command.", 'E', 61,
     L"cmpexa_OutputCmd", kPexaOpenFailed},
    {"requestCertRenew", L"cmpexaApi_requestCertRenew", L"CMDHOV2_XDR_RENEW_CERT", kConsolePipe,
     kPexaPipe, nullptr, cmpexaApi_requestCertRenew, 68, 0, 74, 78,
     L"cmpexaApi_requestCertRenew - Unable to request CERT RENEW.", 5, 62, L"cmdao2_OutputCmd",
     kConsoleOpenFailed},
};

// GoogleTest finds this overload by argument type and prints the label in place of the raw bytes
// of the struct.
void PrintTo(const ExportCase& c, std::ostream* os) {
    *os << c.label;
}

// The two strings are dropped for exports without arguments, which lets the shared tests pass "a"
// and "b" for every row.
bool Call(const ExportCase& c, const char* first, const char* second) {
    return c.twoStrings != nullptr ? c.twoStrings(first, second) : c.noArgs();
}

// Has to mirror Call: where Call drops the strings, no argument elements may be expected in the
// message.
std::vector<std::string> ArgsOf(const ExportCase& c, const std::string& first,
                                const std::string& second) {
    if (c.twoStrings == nullptr) return {};
    return {first, second};
}

// Every decoded line but the fences, in arrival order.
std::vector<LogLine> LoggedLines(const testing_support::OrderedLogCapture& logs) {
    // Lines arrive through a pipe, so they are read after the fence. This is an EXPECT because
    // GoogleTest's ASSERT macros need a function returning void.
    EXPECT_TRUE(testing_support::FenceLogs(logs));
    std::vector<LogLine> out;
    for (const LogLine& line : logs.Lines()) {
        // Fence lines come from the helper and not from an export; counting them would upset the
        // exact line counts the tests compare.
        if (line.decoded && line.sourceFile != L"fence") out.push_back(line);
    }
    return out;
}

struct ExpectedLine {
    int level;
    int sourceLine;
    // Matched as a part of the logged source file, so a path or an extension around it does not
    // matter.
    const wchar_t* source;
    std::wstring message;
};

void ExpectLines(const std::vector<LogLine>& lines, const std::vector<ExpectedLine>& expected) {
    // Guards the indexing of expected below. It also makes an extra line a failure, not just an
    // absent one. On failure it leaves this function, while the calling test goes on.
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE("line " + std::to_string(i));
        EXPECT_EQ(lines[i].level, expected[i].level);
        EXPECT_EQ(lines[i].sourceLine, expected[i].sourceLine);
        EXPECT_NE(lines[i].sourceFile.find(expected[i].source), std::wstring::npos)
            << platform::ToUtf8(lines[i].sourceFile);
        EXPECT_EQ(testing_support::MessageOf(lines[i]), expected[i].message);
    }
}

// Checks a received message in memory form against what the export must have
// built on this thread between the two ticks; returns its identity.
std::wstring ExpectMemoryMessage(const std::string& bytes, const std::wstring& command,
                                 const std::vector<std::string>& args, std::uint32_t threadId,
                                 std::uint32_t tickBefore, std::uint32_t tickAfter) {
    // A message splits into four leading elements, with the command at index 2 and the identity at
    // index 3, followed by one element per argument: 6 for a block-list export, 4 for one without
    // arguments.
    std::vector<std::string> elements;
    EXPECT_TRUE(testing_support::SplitElements(bytes, &elements));
    EXPECT_EQ(elements.size(), 4 + args.size());
    // The count check above does not stop the function, so this keeps the accesses to elements 2
    // and 3 within bounds.
    if (elements.size() < 4) return L"";
    EXPECT_EQ(testing_support::ToHex(bytes.substr(0, 28)),
              testing_support::ToHex(testing_support::FromHex(testing_support::kFreshHeaderHex)));
    EXPECT_EQ(elements[2], testing_support::Utf16LeZ(command));
    const std::wstring identity = testing_support::FromUtf16LeZ(elements[3]);
    std::uint32_t tick = 0;
    std::uint32_t pid = 0;
    std::uint32_t tid = 0;
    EXPECT_TRUE(testing_support::ParseIdentity(identity, command, &tick, &pid, &tid))
        << platform::ToUtf8(identity);
    EXPECT_EQ(pid, platform::CurrentProcessId());
    EXPECT_EQ(tid, threadId);
    // Both ends are inclusive, as a quick call can start and finish within one tick.
    EXPECT_LE(tickBefore, tick);
    EXPECT_LE(tick, tickAfter);
    // The identity cannot be predicted exactly, so it is checked in parts above and then used to
    // rebuild the message with flags word 0. Equality of all bytes covers whatever the separate
    // checks leave out, such as lengths and arguments.
    EXPECT_EQ(testing_support::ToHex(bytes),
              testing_support::ToHex(testing_support::BuildMessage(command, identity, 0, args)));
    return identity;
}

class ExportTest : public testing::TestWithParam<ExportCase> {
  protected:
    // Declared before the capture, so the level word is opened first and put back last, after the
    // capture has ended. The entry and exit lines expected by the tests are of level D.
    testing_support::ScopedLevelWordOpen m_levels;
    testing_support::OrderedLogCapture m_logs;
};

// The two exports that take block-list strings.
class BlockListExportTest : public ExportTest {};

// ---- what goes over the pipe ----------------------------------------------

struct Arguments {
    const char* label;
    std::string first;
    std::string second;
};

const std::vector<Arguments>& ArgumentTable() {
    // Built once, on the first call; being static it outlives the call, so the returned reference
    // stays valid.
    static const std::vector<Arguments> table = {
        {"plain", "10.0.0.1,10.0.0.2", "192.168.1.0/24"},
        {"empty", "", ""},
        {"high bytes", std::string("\x80\xA0\xFE\xFF", 4), std::string("x\xC3\x28\xFF", 4)},
        {"every byte 1-255",
         [] {
             std::string s;
             // Starts at 1 because a zero byte would end the C string. The counter is an int so
             // that it can reach 256 and end the loop.
             for (int b = 1; b < 256; ++b) s += static_cast<char>(b);
             return s;
         }(),
         "b"},
        {"several pieces", std::string(5000, 'q'), std::string(1500, 'r')},
    };
    return table;
}

TEST_P(ExportTest, SendsExactlyItsMessageInPiecesOnItsPipeOnly) {
    const ExportCase& c = GetParam();
    PipeRecorder server(c.pipe);
    PipeRecorder other(c.otherPipe);
    ASSERT_TRUE(server.Ok() && other.Ok());

    // Gives exports without arguments a single pass through the same loop; its strings are ignored
    // by Call and ArgsOf.
    const std::vector<Arguments> noArgs = {{"none", "", ""}};
    const std::vector<Arguments>& table = c.twoStrings != nullptr ? ArgumentTable() : noArgs;
    for (const Arguments& a : table) {
        SCOPED_TRACE(a.label);
        // Drops the previous row's connection, so that exactly one is expected below and index 0
        // belongs to this row.
        server.Clear();
        const std::uint32_t before = platform::TickCount();
        ASSERT_TRUE(Call(c, a.first.c_str(), a.second.c_str()));
        const std::uint32_t after = platform::TickCount();

        // The export can return before the server has finished recording, so the connection is
        // waited for before it is read.
        ASSERT_TRUE(server.WaitForConnections(1, 10s));
        const auto received = server.Connections();
        ASSERT_EQ(received.size(), 1u);
        const std::string bytes = received[0].Bytes();
        ExpectMemoryMessage(bytes, c.command, ArgsOf(c, a.first, a.second),
                            platform::CurrentThreadId(), before, after);
        // Checks how the bytes were split, which the joined bytes cannot show. The row with 5000
        // and 1500 characters exceeds 6 * 1024 = 6144 bytes, so at 1024 bytes a piece it needs at
        // least seven.
        testing_support::ExpectPieces(received[0].Sizes(), bytes.size());
    }
    // This server is not cleared between rows, so the one check covers all calls of the loop.
    EXPECT_EQ(other.ConnectionCount(), 0u);
}

TEST_P(ExportTest, LogsEntryAndExitAroundASuccessfulSend) {
    const ExportCase& c = GetParam();
    ASSERT_TRUE(m_logs.Ok());
    PipeRecorder server(c.pipe);
    ASSERT_TRUE(server.Ok());

    ASSERT_TRUE(Call(c, "a", "b"));

    // The exact count also shows that the sender logs nothing of its own when the send works.
    ExpectLines(LoggedLines(m_logs),
                {{'D', c.entryLine, kExportSource, std::wstring(c.name) + L" - >>>"},
                 {'D', c.exitLine, kExportSource, std::wstring(c.name) + L" - <<<"}});
}

// ---- failures ---------------------------------------------------------------

TEST_P(ExportTest, WithoutCommandManagerReturns0AndLogsTheFailureInOrder) {
    const ExportCase& c = GetParam();
    ASSERT_TRUE(m_logs.Ok());

    // A stale value is planted so that an export which leaves the last error untouched cannot
    // pass.
    platform::SetLastError(12345);
    EXPECT_FALSE(Call(c, "a", "b"));
    EXPECT_EQ(platform::LastError(), platform::kErrorFileNotFound);

    // The sender reports its failed open first, then the export adds its own failure line, and the
    // exit line still follows.
    ExpectLines(LoggedLines(m_logs),
                {{'D', c.entryLine, kExportSource, std::wstring(c.name) + L" - >>>"},
                 {c.senderLevel, c.senderLine, c.senderSource, c.senderOpenFailedText},
                 {'E', c.failedLine, kExportSource, c.failedText},
                 {'D', c.exitLine, kExportSource, std::wstring(c.name) + L" - <<<"}});
}

TEST_P(BlockListExportTest, NullStringReturns0SendsNothingAndLogsEntryAndInvalidInputOnly) {
    const ExportCase& c = GetParam();
    ASSERT_TRUE(m_logs.Ok());
    PipeRecorder server(c.pipe);
    ASSERT_TRUE(server.Ok());

    // Either null is enough for a refusal. The exit line is absent on this path, unlike after a
    // failed send, and the last error names the parameter.
    const std::pair<const char*, const char*> calls[] = {
        {nullptr, "b"}, {"a", nullptr}, {nullptr, nullptr}};
    for (const auto& [first, second] : calls) {
        m_logs.Clear();
        platform::SetLastError(12345);
        EXPECT_FALSE(c.twoStrings(first, second));
        EXPECT_EQ(platform::LastError(), platform::kErrorInvalidParameter);
        ExpectLines(
            LoggedLines(m_logs),
            {{'D', c.entryLine, kExportSource, std::wstring(c.name) + L" - >>>"},
             {'E', c.invalidLine, kExportSource, std::wstring(c.name) + L" - Invalid input!!"}});
    }
    EXPECT_EQ(server.ConnectionCount(), 0u);
}

TEST_P(BlockListExportTest, ServerHangingUpMidMessageGives0AndTheWriteFailureLine) {
    const ExportCase& c = GetParam();
    ASSERT_TRUE(m_logs.Ok());
    testing_support::HangUpServer server(c.pipe, 1);
    ASSERT_TRUE(server.Ok());
    // 1,572,864 characters make at least 1536 pieces of 1024 bytes, so the server can hang up
    // while many are still to be written.
    const std::string big(1536 * 1024, 'z');  // many pieces, below the file-mode threshold

    platform::SetLastError(12345);
    EXPECT_FALSE(c.twoStrings(big.c_str(), "b"));
    // Saved before the logs are read, since the helpers make system calls of their own on this
    // thread.
    const std::uint32_t error = platform::LastError();

    const std::vector<LogLine> lines = LoggedLines(m_logs);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1].level, 'E');
    EXPECT_EQ(lines[1].sourceLine, 71);
    const std::wstring text = testing_support::MessageOf(lines[1]);
    // The cause left for the caller is the write's error, as the line names it.
    EXPECT_NE(error, 0u);
    // No particular code is required of the broken write; what counts is that the logged code and
    // the caller's last error agree.
    EXPECT_NE(text.find(L"err=[" + std::to_wstring(static_cast<int>(error)) + L"]"),
              std::wstring::npos)
        << platform::ToUtf8(text) << " / " << error;
    // Searching backwards from position 0 can match there alone, which makes this a test for the
    // beginning of the text.
    EXPECT_EQ(text.rfind(L"cmpexa_OutputCommand - pipe [Global\\PexaModuleCommandManager] "
                         L"send failed!. err=[",
                         0),
              0u)
        << platform::ToUtf8(text);
    EXPECT_EQ(testing_support::MessageOf(lines[2]), c.failedText);
    EXPECT_EQ(lines[2].sourceLine, c.failedLine);
    EXPECT_EQ(testing_support::MessageOf(lines[3]), std::wstring(c.name) + L" - <<<");
}

// ---- large block lists ----------------------------------------------------

TEST_P(BlockListExportTest, BlockListPastTheThresholdTravelsAsItsSpillFile) {
    const ExportCase& c = GetParam();
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / "cmpexa_exports_spill";
    // An earlier run that stopped at an ASSERT skips the removal at the end, so leftovers are
    // cleared before the folder is made.
    testing_support::RemoveFolderTree(folder);
    std::filesystem::create_directories(folder / "temp");
    testing_support::ScopedLocalPathSetting local(folder.wstring());
    PipeRecorder server(c.pipe);
    ASSERT_TRUE(server.Ok());
    std::string first(3 * 1024 * 1024, '\0');
    // The letters depend on the position: a shift by one 1024-byte piece moves the pattern by 1024
    // % 26 = 10 letters, so swapped or repeated pieces show up. It also replaces the zero bytes,
    // which would end the C string at once.
    for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<char>('a' + i % 26);

    const std::uint32_t before = platform::TickCount();
    ASSERT_TRUE(c.twoStrings(first.c_str(), "second"));
    const std::uint32_t after = platform::TickCount();

    ASSERT_TRUE(server.WaitForConnections(1, 10s));
    const std::string pipeBytes = server.Connections()[0].Bytes();
    std::vector<std::string> elements;
    ASSERT_TRUE(testing_support::SplitElements(pipeBytes, &elements));
    ASSERT_EQ(elements.size(), 5u);  // header and the path only
    // The flags word lies at offset 16: 2 says that the body is in a file, while a message sent
    // whole carries 0.
    EXPECT_EQ(testing_support::ReadLe32(pipeBytes, 16), 2u);
    const std::wstring path = testing_support::FromUtf16LeZ(elements[4]);
    const std::filesystem::path spill(path);
    EXPECT_EQ(spill.parent_path(), folder / "temp");
    EXPECT_EQ(spill.filename().wstring().rfind(L"mst", 0), 0u);
    EXPECT_EQ(spill.extension().wstring(), L".tmp");

    // The body file holds the whole message, flags word 0, and stays on disk.
    const std::string body = testing_support::ReadWholeFile(platform::ToUtf8(path));
    const std::wstring identity = ExpectMemoryMessage(body, c.command, {first, "second"},
                                                      platform::CurrentThreadId(), before, after);
    // The short pipe message and the body file must carry the same identity, which ties the two
    // together.
    EXPECT_EQ(elements[3], testing_support::Utf16LeZ(identity));
    // Rebuilt without arguments and with flags 2; the path is then appended as the element after
    // the four leading ones, in UTF-16 unlike the block-list strings.
    EXPECT_EQ(testing_support::ToHex(pipeBytes),
              testing_support::ToHex(testing_support::BuildMessage(c.command, identity, 2, {}) +
                                     testing_support::Element(elements[4])));
    // The helper gives a mode only where there is one to read; elsewhere the check is skipped.
    // 0600 means that the owner alone may read and write.
    if (const auto mode = testing_support::PosixFileMode(platform::ToUtf8(path))) {
        EXPECT_EQ(*mode, 0600u);
    }
    testing_support::RemoveFolderTree(folder);
}

TEST_P(BlockListExportTest, WithoutCommandManagerASpilledBlockListLeavesNoFile) {
    const ExportCase& c = GetParam();
    testing_support::ScratchDir folder;
    std::filesystem::create_directories(folder.Path() / "temp");
    testing_support::ScopedLocalPathSetting local(folder.WPath());
    const std::string first(3 * 1024 * 1024, 'f');  // past the file-mode threshold

    platform::SetLastError(12345);
    EXPECT_FALSE(c.twoStrings(first.c_str(), "second"));
    EXPECT_EQ(platform::LastError(), platform::kErrorFileNotFound);
    // After a successful send the body file stays for the receiver, but here nobody will read it,
    // so the folder must end up empty.
    EXPECT_TRUE(testing_support::SpillFilesIn(folder.Path() / "temp").empty());
}

INSTANTIATE_TEST_SUITE_P(FourExports, ExportTest, testing::ValuesIn(kExports),
                         [](const testing::TestParamInfo<ExportCase>& info) {
                             return std::string(info.param.label);
                         });

// Limited to the first two rows because these tests call twoStrings directly.
INSTANTIATE_TEST_SUITE_P(BlockListExports, BlockListExportTest,
                         testing::Values(kExports[0], kExports[1]),
                         [](const testing::TestParamInfo<ExportCase>& info) {
                             return std::string(info.param.label);
                         });

// ---- many callers at once -------------------------------------------------

TEST(ExportsConcurrently, EightThreadsOfAHundredCallsEachArriveWholeAndCorrect) {
    constexpr int kThreads = 8;
    constexpr int kCalls = 100;
    PipeRecorder server(kPexaPipe, kThreads);
    ASSERT_TRUE(server.Ok());

    // Sized before the threads start, and each thread writes its own slot, so no lock is needed;
    // the joins make the values visible here.
    std::vector<std::uint32_t> threadIds(kThreads, 0);
    std::vector<int> failures(kThreads, 0);
    const std::uint32_t before = platform::TickCount();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop variable moves on. The vectors may be
        // captured by reference since they outlive the joined threads.
        threads.emplace_back([t, &threadIds, &failures] {
            threadIds[t] = platform::CurrentThreadId();
            for (int i = 0; i < kCalls; ++i) {
                const std::string first = "thread " + std::to_string(t);
                const std::string second = "call " + std::to_string(i) + std::string(600, '#');
                if (!cmpexaApi_putBlackList(first.c_str(), second.c_str())) ++failures[t];
            }
        });
    }
    for (std::thread& th : threads) th.join();
    const std::uint32_t after = platform::TickCount();
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));

    ASSERT_TRUE(server.WaitForConnections(kThreads * kCalls, 60s));
    std::set<std::pair<int, int>> seen;
    for (const auto& connection : server.Connections()) {
        const std::string bytes = connection.Bytes();
        std::vector<std::string> elements;
        ASSERT_TRUE(testing_support::SplitElements(bytes, &elements));
        ASSERT_EQ(elements.size(), 6u);
        // -1 lies outside the accepted range, so a number that was not parsed cannot pass as
        // thread 0 or call 0.
        int t = -1;
        int i = -1;
        ASSERT_EQ(std::sscanf(elements[4].c_str(), "thread %d", &t), 1);
        ASSERT_EQ(std::sscanf(elements[5].c_str(), "call %d", &i), 1);
        // Has to come before threadIds[t] is read below, as t is taken from received data.
        ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kCalls);
        // The insertion reports false for a pair already seen. Together with the range check and
        // the final size of 800, this proves that each call arrived exactly once.
        EXPECT_TRUE(seen.emplace(t, i).second) << "twice: " << t << " " << i;
        // The thread id found in the identity must be that of the thread named in the first
        // argument, so mixing up concurrent messages fails. The ticks span the whole run, which
        // makes the time check looser here.
        ExpectMemoryMessage(
            bytes, L"CMPEXAV2_PUT_BLACK_LIST",
            {"thread " + std::to_string(t), "call " + std::to_string(i) + std::string(600, '#')},
            threadIds[t], before, after);
        testing_support::ExpectPieces(connection.Sizes(), bytes.size());
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kCalls));
}

// ---- every line logged under load reaches a working log server -----------

// Sanitizers slow each call several times: fewer calls there keep the run
// short, with the same 32 threads racing for the log server.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kLoadCallsPerThread = 100;
#else
constexpr int kLoadCallsPerThread = 1000;
#endif

// Counts occurrences and not lines: a line holding the part twice would count as two. The texts
// searched for here appear once in a line.
std::size_t CountLinesWith(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

TEST(ExportsUnderLoad, EveryLineOfThirtyTwoThreadsReachesOurLogServer) {
    constexpr int kThreads = 32;
    // 2 * 32 * 1000 = 64000, or 6400 with a sanitizer. The log server gets this number as its
    // message limit, so it has to match what the threads log.
    constexpr int kLines = 2 * kThreads * kLoadCallsPerThread;  // entry and exit of each call
    testing_support::ScopedLevelWordOpen levels;
    // Lets the sends succeed. A failed call would log two further lines, which would use up part
    // of the log server's message limit.
    PipeRecorder manager(kPexaPipe, 8);
    ASSERT_TRUE(manager.Ok());
    const std::string out = testing_support::MakeTempFilePath();
    // More instances than callers: under Wine a client waits far longer for
    // an instance to come free than on Windows, and a line that waits past
    // the bound is dropped.
    std::string error;
    auto server = testing_support::ChildProcess::Start(
        "cmpexa-log-server",
        {"--instances", "64", "--out", out, "--max-messages", std::to_string(kLines)}, &error);
    ASSERT_NE(server, nullptr) << error;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Callers start once the server says it is serving, because lines logged before that could be
    // lost and spoil the count. The deadline keeps a server that fails to start from hanging the
    // test.
    while (server->Stderr().find("serving") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(server->Stderr().find("serving"), std::string::npos) << server->Stderr();

    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < kLoadCallsPerThread; ++i) {
                if (!cmpexaApi_purgeBlackList()) ++failures[t];
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));

    int code = -1;
    // The server is expected to end by itself at its message limit, so running into this time-out
    // means that lines were lost.
    const bool exited = server->Wait(120s, &code);
    // Read and removed before the ASSERT, so that a failure leaves no file behind and can still
    // report how many lines came.
    const std::string lines = testing_support::ReadWholeFile(out);
    testing_support::RemoveFile(out);
    ASSERT_TRUE(exited) << "the log server got "
                        << CountLinesWith(lines, "cmpexaApi_purgeBlackList") << " of " << kLines
                        << " lines";
    EXPECT_EQ(code, 0);
    EXPECT_EQ(CountLinesWith(lines, "cmpexaApi_purgeBlackList - >>>"),
              static_cast<std::size_t>(kLines / 2));
    EXPECT_EQ(CountLinesWith(lines, "cmpexaApi_purgeBlackList - <<<"),
              static_cast<std::size_t>(kLines / 2));
}

// ---- a log server that takes lines and never reads them -------------------

struct SquatterCase {
    const char* label;
    int instances;
    int accepts;  // 0: it never accepts
};

void PrintTo(const SquatterCase& c, std::ostream* os) {
    *os << c.label;
}

class LogSquatterTest : public testing::TestWithParam<SquatterCase> {};

// Every place of the log pipe is held by a process that never reads: each
// export still returns at once (it used to take seconds per line), and once
// the skip interval is over the log server is tried again.
TEST_P(LogSquatterTest, ExportsReturnAtOnceAndLoggingResumesAfterTheInterval) {
    const SquatterCase& c = GetParam();
    testing_support::ScopedLevelWordOpen levels;
    {
        // Lives in an inner scope so that the log pipe is given up before the capture below starts
        // to listen for log lines.
        testing_support::StallServer squatter(L"Log_ServerNamePipe", c.instances, c.accepts);
        ASSERT_TRUE(squatter.Ok());
        ASSERT_GE(squatter.TakeEveryPlace(), 1u);
        const auto start = std::chrono::steady_clock::now();
        // No command manager runs here, so each call fails and has four lines to log. Waiting on
        // the log pipe for each of these twelve lines would add up.
        for (int i = 0; i < 3; ++i) EXPECT_FALSE(cmpexaApi_purgeBlackList());
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(seconds, 2.0);  // generous; three calls took 25 s before the bound
    }
    testing_support::OrderedLogCapture logs;
    ASSERT_TRUE(logs.Ok());
    // Without the pause the next lines could still fall into the skip interval started by the
    // failures above; 200 ms are added as a margin.
    std::this_thread::sleep_for(std::chrono::milliseconds(kLogSkipIntervalMs + 200));
    // The send fails again for want of a command manager; what matters is that its exit line now
    // reaches the capture.
    EXPECT_FALSE(cmpexaApi_purgeBlackList());
    EXPECT_TRUE(logs.WaitForText(L"cmpexaApi_purgeBlackList - <<<", 10s));
}

INSTANTIATE_TEST_SUITE_P(Squatters, LogSquatterTest,
                         testing::Values(SquatterCase{"accepts_and_never_reads", 2, 2},
                                         SquatterCase{"never_accepts", 1, 0}),
                         [](const testing::TestParamInfo<SquatterCase>& info) {
                             return std::string(info.param.label);
                         });

}  // namespace
