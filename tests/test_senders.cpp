// The two command senders: what reaches the pipe, what they log and in what
// state they leave the message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>

#include "CmdAPI/libCmdAPIConsoleV2/cmdao2_OutputCmd.h"
#include "NIVRA/libCmdApiPexa/cmpexa_OutputCmd.h"
#include "libUtilSerialization/cp_CCmdProtocolV2.h"
#include "platform/env.h"
#include "platform/error_codes.h"
#include "platform/handle.h"
#include "platform/utf16.h"
#include "support/cmdmsg_bytes.h"
#include "support/cmdtest_hangup_server.h"
#include "support/cmdtest_logs.h"
#include "support/cmdtest_ordered_logs.h"
#include "support/cmdtest_stall_server.h"
#include "support/log_capture.h"
#include "support/pipe_recorder.h"
#include "support/spill_setting.h"

namespace {

using namespace std::chrono_literals;
using testing_support::LogLine;
using testing_support::PipeRecorder;

// One row per sender: the function, its pipe and the log line it must produce, so that both
// senders run through the same test bodies. The line numbers and texts are compared exactly with
// what is logged, so a sender whose logged line or wording changes needs its row changed too.
struct SenderCase {
    const char* label;
    bool (*send)(CMsgSerializer&);
    const wchar_t* pipe;
    // The pipe of the other row; a recorder listens on it to prove that nothing is sent to the
    // wrong receiver.
    const wchar_t* otherPipe;
    // The two senders log failures under different values, 'E' in one row and 5 in the other, so
    // the field is a plain int that holds both.
    int level;
    int openLine;
    int writeLine;
    const wchar_t* openFailedText;  // with error 2
    // Ends right after "err=[", so a test can append the expected number and "]" to get the whole
    // text, or check the start alone when the number may vary.
    const wchar_t* writeFailedPrefix;
    const wchar_t* sourcePart;
};

const SenderCase kSenders[] = {
    {"pexa", cmpexa_OutputCommand, L"Global\\PexaModuleCommandManager",
     L"Corvane Quarle Command Handler Manager", 'E', 61, 71,
     L"cmpexa_OutputCommand - init pipe client [Global\\PexaModuleCommandManager] failed! "
     L"err=[2]",
     L"cmpexa_OutputCommand - pipe [Global\\PexaModuleCommandManager] send failed!. err=[",
     L"cmpexa_OutputCmd"},
    {"console", cmdao2_OutputCommand, L"Corvane Quarle Command Handler Manager",
     L"Global\\PexaModuleCommandManager", 5, 62, 72,
     L"init pipe client [Corvane Quarle Command Handler Manager] failed! err=[2]",
     L"pipe [Corvane Quarle Command Handler Manager] send failed!. err=[", L"cmdao2_OutputCmd"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SenderCase; without it a failure would show the raw bytes of the struct.
void PrintTo(const SenderCase& c, std::ostream* os) {
    *os << c.label;
}

// The level setting is declared before the log capture, so it is in place before capturing starts
// and is undone only after the capture is gone.
class SenderTest : public testing::TestWithParam<SenderCase> {
  protected:
    testing_support::ScopedLevelWordOpen m_levels;
    testing_support::OrderedLogCapture m_logs;

    // Fences the capture before reading it, as a count of lines means little while some may still
    // be on their way. Only lines whose source matches the row's sourcePart are returned.
    std::vector<LogLine> SenderLines() {
        EXPECT_TRUE(testing_support::FenceLogs(m_logs));
        return testing_support::LinesFromSource(m_logs, GetParam().sourcePart);
    }
};

// Returns a copy, so the bytes can still be compared after a send has freed the message. Take it
// before such a send, since Data() is null afterwards.
std::string BytesOf(CMsgSerializer& message) {
    return std::string(reinterpret_cast<const char*>(message.Data()), message.GetSize());
}

// With no server on the pipe the send fails before anything is written, and the message must stay
// byte for byte as it was. This differs from a failed write, after which the message is freed.
TEST_P(SenderTest, WithoutServerLogsOpenFailureWithError2AndKeepsTheMessage) {
    ASSERT_TRUE(m_logs.Ok());
    const SenderCase& c = GetParam();
    CMsgSerializer message(L"CMD", kStorageMemory);
    message << "first"
            << "second";
    const std::string before = BytesOf(message);

    EXPECT_FALSE(c.send(message));

    EXPECT_EQ(BytesOf(message), before);
    const std::vector<LogLine> lines = SenderLines();
    // A fatal check, because the lines below index element 0.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, c.level);
    EXPECT_EQ(lines[0].sourceLine, c.openLine);
    EXPECT_EQ(testing_support::MessageOf(lines[0]), c.openFailedText);
}

TEST_P(SenderTest, DeliversExactlyTheMessageInPiecesOnItsPipeAndEmptiesIt) {
    ASSERT_TRUE(m_logs.Ok());
    const SenderCase& c = GetParam();
    PipeRecorder server(c.pipe);
    // Listens before the send, so that a message on the wrong pipe would be recorded and not just
    // fail to open.
    PipeRecorder other(c.otherPipe);
    ASSERT_TRUE(server.Ok() && other.Ok());
    CMsgSerializer message(L"CMD", kStorageMemory);
    const std::string big(3000, 'x');
    message << big.c_str() << "";
    const std::string expected = BytesOf(message);

    ASSERT_TRUE(c.send(message));

    // Null data with zero capacity and zero bytes held means that the buffer itself was released,
    // not merely marked as empty.
    EXPECT_EQ(message.Data(), nullptr);
    EXPECT_EQ(message.Capacity(), 0u);
    EXPECT_EQ(message.BytesHeld(), 0u);
    // The send can return before the recorder has taken note of the connection, so wait for it
    // before reading what was received.
    ASSERT_TRUE(server.WaitForConnections(1, 10s));
    const auto received = server.Connections();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].Bytes(), expected);
    testing_support::ExpectPieces(received[0].Sizes(), expected.size());
    EXPECT_EQ(other.ConnectionCount(), 0u);
    EXPECT_TRUE(SenderLines().empty());
}

TEST_P(SenderTest, ServerHangingUpMidMessageLogsWriteFailure) {
    ASSERT_TRUE(m_logs.Ok());
    const SenderCase& c = GetParam();
    testing_support::HangUpServer server(c.pipe, 1);
    ASSERT_TRUE(server.Ok());
    CMsgSerializer message(L"CMD", kStorageMemory);
    const std::string big(1536 * 1024, 'y');  // below the file-mode threshold
    message << big.c_str();

    EXPECT_FALSE(c.send(message));

    EXPECT_EQ(message.Data(), nullptr);  // freed all the same
    const std::vector<LogLine> lines = SenderLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, c.level);
    EXPECT_EQ(lines[0].sourceLine, c.writeLine);
    const std::wstring text = testing_support::MessageOf(lines[0]);
    // rfind with position 0 can match only at the start of the text, so this is a "starts with"
    // test.
    EXPECT_EQ(text.rfind(c.writeFailedPrefix, 0), 0u) << platform::ToUtf8(text);
    // The exact error is left open here, but "0]" after the prefix would mean that the failure was
    // logged without its cause.
    EXPECT_NE(text, std::wstring(c.writeFailedPrefix) + L"0]");
}

// A spill file that cannot be written: every write to it fails.
class UnwritableSpillEnv : public platform::EnvWrapper {
  public:
    UnwritableSpillEnv() : EnvWrapper(platform::Env::System()) {}
    // The stream is a valid object with no file behind it, so the failure shows up when something
    // is written and not as a null pointer.
    std::unique_ptr<std::fstream> OpenFileStream(const wchar_t*, std::ios::openmode) override {
        return std::make_unique<std::fstream>();  // never opened
    }
};

TEST_P(SenderTest, IncompleteSpillFileIsNotSent) {
    ASSERT_TRUE(m_logs.Ok());
    const SenderCase& c = GetParam();
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / "cmpexa_sender_spill";
    // Clears what an earlier run may have left: a fatal check that fails below returns before the
    // removal at the end.
    testing_support::RemoveFolderTree(folder);
    std::filesystem::create_directories(folder / "temp");
    PipeRecorder server(c.pipe);
    ASSERT_TRUE(server.Ok());
    {
        // This block ends before the logs are checked and the folder is removed. Locals go in
        // reverse order, so the message is destroyed while the environment and the path setting
        // still apply.
        testing_support::ScopedLocalPathSetting local(folder.wstring());
        UnwritableSpillEnv env;
        platform::ScopedEnv scoped(env);
        CMsgSerializer message(L"CMD", kStorageFile);
        message << "lost";
        // The fault is already known after the insertion, before the send, so the sender has what
        // it needs to refuse the message.
        ASSERT_TRUE(message.HasFileError());

        EXPECT_FALSE(c.send(message));
    }

    const std::vector<LogLine> lines = SenderLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, c.level);
    EXPECT_EQ(lines[0].sourceLine, c.writeLine);
    EXPECT_EQ(testing_support::MessageOf(lines[0]),
              std::wstring(c.writeFailedPrefix) +
                  std::to_wstring(static_cast<int>(platform::kErrorWriteFault)) + L"]");
    // The pipe was opened, but no byte went out on it.
    for (const auto& connection : server.Connections()) EXPECT_EQ(connection.Bytes(), "");
    testing_support::RemoveFolderTree(folder);
}

// A short stall limit: a server that stops reading fails a write soon.
class ShortStallEnv : public platform::EnvWrapper {
  public:
    ShortStallEnv() : EnvWrapper(platform::Env::System()) {}
    std::uint32_t PipeWriteStallLimitMs() override { return 300; }
};

TEST_P(SenderTest, ServerThatStopsReadingFailsTheWriteWithTheTimeOutError) {
    ASSERT_TRUE(m_logs.Ok());
    const SenderCase& c = GetParam();
    testing_support::StallServer server(c.pipe, 1, 1);
    ASSERT_TRUE(server.Ok());
    CMsgSerializer message(L"CMD", kStorageMemory);
    const std::string big(1024 * 1024, 's');  // more than the pipe buffers
    message << big.c_str();
    // Starts as true so that the check for false below can pass only on the result of the send.
    bool sent = true;
    std::uint32_t error = 0;
    {
        ShortStallEnv env;
        platform::ScopedEnv scoped(env);
        sent = c.send(message);
        // Read straight after the send, before leaving the block or fetching logs can change the
        // last error.
        error = platform::LastError();
    }
    EXPECT_FALSE(sent);
    EXPECT_EQ(error, platform::kErrorTimeout);
    EXPECT_EQ(message.Data(), nullptr);
    const std::vector<LogLine> lines = SenderLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].sourceLine, c.writeLine);
    EXPECT_EQ(testing_support::MessageOf(lines[0]),
              std::wstring(c.writeFailedPrefix) +
                  std::to_wstring(static_cast<int>(platform::kErrorTimeout)) + L"]");
}

// ---- the spill file of a message that did not go out -------------------------

enum class SpillFault {
    kNoReceiver,         // the pipe does not open
    kHangUpBeforeWrite,  // the receiver hangs up before it read a byte
    kUnwritableFile,     // the spill file cannot be opened for writing
    kFullDisk,           // every write to the spill file fails (POSIX /dev/full)
    kNone,               // the receiver reads the message whole
};

struct SpillCase {
    const char* label;
    SpillFault fault;
    // The result the send must return; it also decides whether the spill file has to be there
    // afterwards.
    bool sent;
};

const SpillCase kSpillCases[] = {
    {"no_receiver", SpillFault::kNoReceiver, false},
    {"hang_up_before_write", SpillFault::kHangUpBeforeWrite, false},
    {"unwritable_file", SpillFault::kUnwritableFile, false},
    {"full_disk", SpillFault::kFullDisk, false},
    {"delivered", SpillFault::kNone, true},
};

void PrintTo(const SpillCase& c, std::ostream* os) {
    *os << c.label;
}

// Injects one fault per test: file faults when the stream is opened, the hang-up when the pipe is
// written. Everything else goes to the system environment. The hang-up server is borrowed, may be
// null, and must outlive this object.
class SpillFaultEnv : public platform::EnvWrapper {
  public:
    SpillFaultEnv(SpillFault fault, const testing_support::HangUpServer* hangUp)
        : EnvWrapper(platform::Env::System()), m_fault(fault), m_hangUp(hangUp) {}
    std::unique_ptr<std::fstream> OpenFileStream(const wchar_t* path,
                                                 std::ios::openmode mode) override {
        if (m_fault == SpillFault::kUnwritableFile) return std::make_unique<std::fstream>();
        // Opening succeeds here and the writes fail later, unlike the case above, where the stream
        // is never open. In both, the spill file that the test finds in the folder is not written
        // through this stream.
        if (m_fault == SpillFault::kFullDisk) return EnvWrapper::OpenFileStream(L"/dev/full", mode);
        return EnvWrapper::OpenFileStream(path, mode);
    }
    // Waiting first fixes the order of events: otherwise the bytes could enter the pipe's buffer
    // before the receiver closes, and the write would succeed. With no hang-up server it passes
    // straight through.
    bool PipeWrite(platform::Handle pipe, const void* data, std::uint32_t size,
                   std::uint32_t* written, const platform::Deadline& deadline) override {
        // The receiver is gone before the first byte reaches it.
        if (m_hangUp != nullptr) m_hangUp->WaitForHangUp(std::chrono::seconds(10));
        return EnvWrapper::PipeWrite(pipe, data, size, written, deadline);
    }

  private:
    SpillFault m_fault;
    const testing_support::HangUpServer* m_hangUp;
};

class SenderSpillTest : public testing::TestWithParam<std::tuple<SenderCase, SpillCase>> {
  protected:
    void SetUp() override { std::filesystem::create_directories(m_folder.Path() / "temp"); }
    std::filesystem::path Temp() const { return m_folder.Path() / "temp"; }

    testing_support::ScratchDir m_folder;
};

// Runs each sender against each fault and looks in the folder once the message has been destroyed:
// a failed send must leave no spill file, a delivered one exactly one.
TEST_P(SenderSpillTest, FileOfAMessageThatDidNotGoOutIsDeletedAndOneDeliveredStays) {
    const auto& [c, spill] = GetParam();
    // The device exists only on some POSIX systems, so the case is skipped elsewhere.
    if (spill.fault == SpillFault::kFullDisk && !std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    std::unique_ptr<PipeRecorder> receiver;
    std::unique_ptr<testing_support::HangUpServer> hangUp;
    if (spill.fault == SpillFault::kHangUpBeforeWrite) {
        hangUp = std::make_unique<testing_support::HangUpServer>(c.pipe, 0);
        ASSERT_TRUE(hangUp->Ok());
    } else if (spill.fault != SpillFault::kNoReceiver) {
        receiver = std::make_unique<PipeRecorder>(c.pipe);
        ASSERT_TRUE(receiver->Ok());
    }
    testing_support::ScopedLocalPathSetting local(m_folder.WPath());
    SpillFaultEnv env(spill.fault, hangUp.get());
    platform::ScopedEnv scoped(env);

    // Starts as the opposite of the expected result, so the comparison below cannot pass unless
    // the send sets it.
    bool sent = !spill.sent;
    std::uint32_t error = 0;
    {
        // The message lives in a block of its own so that its destructor has run before the folder
        // is checked; the error is copied out before that.
        CMsgSerializer message(L"CMD", kStorageFile);
        message << "body";
        ASSERT_EQ(testing_support::SpillFilesIn(Temp()).size(), 1u);
        sent = c.send(message);
        error = platform::LastError();
    }
    EXPECT_EQ(sent, spill.sent);
    if (!spill.sent) {
        EXPECT_NE(error, 0u);
        EXPECT_TRUE(testing_support::SpillFilesIn(Temp()).empty());
    } else {
        // A message written whole is the receiver's: its file stays.
        EXPECT_EQ(testing_support::SpillFilesIn(Temp()).size(), 1u);
        ASSERT_TRUE(receiver->WaitForConnections(1, 10s));
    }
    // Only faults with one definite cause have their error pinned. For a hang-up the check above
    // for a nonzero error is enough, and a delivery has none to check.
    switch (spill.fault) {
        case SpillFault::kNoReceiver:
            EXPECT_EQ(error, platform::kErrorFileNotFound);
            break;
        case SpillFault::kUnwritableFile:
        case SpillFault::kFullDisk:
            EXPECT_EQ(error, platform::kErrorWriteFault);
            break;
        default:
            break;
    }
}

// Two senders times five faults gives ten tests, named like "pexa_no_receiver". The labels must be
// unique and use only letters, digits and underscores to be valid test names.
INSTANTIATE_TEST_SUITE_P(BothSenders, SenderSpillTest,
                         testing::Combine(testing::ValuesIn(kSenders),
                                          testing::ValuesIn(kSpillCases)),
                         [](const testing::TestParamInfo<std::tuple<SenderCase, SpillCase>>& info) {
                             return std::string(std::get<0>(info.param).label) + "_" +
                                    std::get<1>(info.param).label;
                         });

INSTANTIATE_TEST_SUITE_P(BothSenders, SenderTest, testing::ValuesIn(kSenders),
                         [](const testing::TestParamInfo<SenderCase>& info) {
                             return std::string(info.param.label);
                         });

}  // namespace
