// The two command senders: what reaches the pipe, what they log and in what
// state they leave the message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "CmdAPI/libCmdAPIConsoleV2/cmdao2_OutputCmd.h"
#include "NIVRA/libCmdApiPexa/cmpexa_OutputCmd.h"
#include "libUtilSerialization/cp_CCmdProtocolV2.h"
#include "platform/env.h"
#include "platform/handle.h"
#include "platform/utf16.h"
#include "platform/write_fault.h"
#include "support/cmdmsg_bytes.h"
#include "support/cmdtest_hangup_server.h"
#include "support/cmdtest_logs.h"
#include "support/cmdtest_ordered_logs.h"
#include "support/log_capture.h"
#include "support/pipe_recorder.h"
#include "support/spill_setting.h"

namespace {

using namespace std::chrono_literals;
using testing_support::LogLine;
using testing_support::PipeRecorder;

struct SenderCase {
    const char* label;
    bool (*send)(CMsgSerializer&);
    const wchar_t* pipe;
    const wchar_t* otherPipe;
    int level;
    int openLine;
    int writeLine;
    const wchar_t* openFailedText;  // with error 2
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

void PrintTo(const SenderCase& c, std::ostream* os) {
    *os << c.label;
}

class SenderTest : public testing::TestWithParam<SenderCase> {
  protected:
    testing_support::ScopedLevelWordOpen m_levels;
    testing_support::OrderedLogCapture m_logs;

    std::vector<LogLine> SenderLines() {
        EXPECT_TRUE(testing_support::FenceLogs(m_logs));
        return testing_support::LinesFromSource(m_logs, GetParam().sourcePart);
    }
};

std::string BytesOf(CMsgSerializer& message) {
    return std::string(reinterpret_cast<const char*>(message.Data()), message.GetSize());
}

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
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, c.level);
    EXPECT_EQ(lines[0].sourceLine, c.openLine);
    EXPECT_EQ(testing_support::MessageOf(lines[0]), c.openFailedText);
}

TEST_P(SenderTest, DeliversExactlyTheMessageInPiecesOnItsPipeAndEmptiesIt) {
    ASSERT_TRUE(m_logs.Ok());
    const SenderCase& c = GetParam();
    PipeRecorder server(c.pipe);
    PipeRecorder other(c.otherPipe);
    ASSERT_TRUE(server.Ok() && other.Ok());
    CMsgSerializer message(L"CMD", kStorageMemory);
    const std::string big(3000, 'x');
    message << big.c_str() << "";
    const std::string expected = BytesOf(message);

    ASSERT_TRUE(c.send(message));

    EXPECT_EQ(message.Data(), nullptr);
    EXPECT_EQ(message.Capacity(), 0u);
    EXPECT_EQ(message.BytesHeld(), 0u);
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
    EXPECT_EQ(text.rfind(c.writeFailedPrefix, 0), 0u) << platform::ToUtf8(text);
    EXPECT_NE(text, std::wstring(c.writeFailedPrefix) + L"0]");
}

// A spill file that cannot be written: every write to it fails.
class UnwritableSpillEnv : public platform::EnvWrapper {
  public:
    UnwritableSpillEnv() : EnvWrapper(platform::Env::System()) {}
    std::unique_ptr<std::fstream> OpenFileStream(const wchar_t*, std::ios::openmode) override {
        return std::make_unique<std::fstream>();  // never opened
    }
};

TEST_P(SenderTest, IncompleteSpillFileIsNotSent) {
    ASSERT_TRUE(m_logs.Ok());
    const SenderCase& c = GetParam();
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / "cmpexa_sender_spill";
    testing_support::RemoveFolderTree(folder);
    std::filesystem::create_directories(folder / "temp");
    PipeRecorder server(c.pipe);
    ASSERT_TRUE(server.Ok());
    {
        testing_support::ScopedLocalPathSetting local(folder.wstring());
        UnwritableSpillEnv env;
        platform::ScopedEnv scoped(env);
        CMsgSerializer message(L"CMD", kStorageFile);
        message << "lost";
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

INSTANTIATE_TEST_SUITE_P(BothSenders, SenderTest, testing::ValuesIn(kSenders),
                         [](const testing::TestParamInfo<SenderCase>& info) {
                             return std::string(info.param.label);
                         });

}  // namespace
