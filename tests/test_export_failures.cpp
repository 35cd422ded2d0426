// The exports when something fails: building the message throws (the
// exception stops at the C boundary, is logged, and the export returns 0), or
// the send fails; after a 0 the thread's last error holds the cause. The
// exports' source is built into this test (not the module) so that the test
// can make the storage of the very buffers the exports build run out, and
// reach the system through the Env the exports use.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libUtilSerialization/util_acc_buffer.h"
#include "platform/env.h"
#include "platform/error_codes.h"
#include "platform/handle.h"
#include "platform/level_word.h"
#include "support/cmdtest_hangup_server.h"
#include "support/cmdtest_logs.h"
#include "support/cmdtest_ordered_logs.h"
#include "support/cmdtest_stall_server.h"
#include "support/pipe_recorder.h"
#include "support/spill_setting.h"

extern "C" {
bool cmpexaApi_purgeBlackList(void);
bool cmpexaApi_putBlackList(const char* first, const char* second);
bool cmpexaApi_putTiBlackList(const char* first, const char* second);
bool cmpexaApi_requestCertRenew(void);
}

namespace {

using testing_support::LogLine;

// Storage of more than 4 KiB cannot be had: a message is built, but a block
// list that makes it grow past that throws the allocation error.
void* SmallStorageOnly(void* block, std::size_t size) {
    return size > 4096 ? nullptr : std::realloc(block, size);
}
// No storage at all: building the message itself throws.
void* NoStorage(void*, std::size_t) {
    return nullptr;
}

class StorageFailure {
  public:
    explicit StorageFailure(CAccBuffer::StorageReallocFn fn) {
        CAccBuffer::SetStorageReallocForTesting(fn);
    }
    ~StorageFailure() { CAccBuffer::SetStorageReallocForTesting(nullptr); }
    StorageFailure(const StorageFailure&) = delete;
    StorageFailure& operator=(const StorageFailure&) = delete;
};

struct FailureCase {
    const char* label;
    const char* exportName;
    bool (*call)();
    CAccBuffer::StorageReallocFn storage;
    int entryLine;
    int exceptionLine;
    int exitLine;
};

bool PutBigBlackList() {
    const std::string big(10000, 'x');
    return cmpexaApi_putBlackList(big.c_str(), "b");
}
bool PutBigTiBlackList() {
    const std::string big(10000, 'x');
    return cmpexaApi_putTiBlackList("a", big.c_str());
}

const FailureCase kCases[] = {
    {"putBlackListInsertion", "cmpexaApi_putBlackList", PutBigBlackList, SmallStorageOnly, 8, 21,
     24},
    {"putTiBlackListInsertion", "cmpexaApi_putTiBlackList", PutBigTiBlackList, SmallStorageOnly, 30,
     43, 46},
    {"purgeBlackListBuild", "cmpexaApi_purgeBlackList", cmpexaApi_purgeBlackList, NoStorage, 52, 59,
     62},
    {"requestCertRenewBuild", "cmpexaApi_requestCertRenew", cmpexaApi_requestCertRenew, NoStorage,
     68, 75, 78},
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.label;
}

class ExportFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(ExportFailureTest, AllocationFailureIsLoggedAndGives0) {
    const FailureCase& c = GetParam();
    testing_support::ScopedLevelWordOpen levels;
    testing_support::OrderedLogCapture logs;
    ASSERT_TRUE(logs.Ok());
    testing_support::PipeRecorder pexa(L"Global\\PexaModuleCommandManager");
    testing_support::PipeRecorder console(L"Corvane Quarle Command Handler Manager");
    ASSERT_TRUE(pexa.Ok() && console.Ok());

    bool result = true;
    {
        StorageFailure failure(c.storage);
        result = c.call();
    }
    EXPECT_FALSE(result);

    ASSERT_TRUE(testing_support::FenceLogs(logs));
    const std::vector<LogLine> lines = testing_support::LinesFromSource(logs, L"cmpexa_CmdApiDll");
    ASSERT_EQ(lines.size(), 3u);
    const std::wstring name(c.exportName,
                            c.exportName + std::char_traits<char>::length(c.exportName));
    EXPECT_EQ(lines[0].sourceLine, c.entryLine);
    EXPECT_EQ(lines[1].level, 'E');
    EXPECT_EQ(lines[1].sourceLine, c.exceptionLine);
    EXPECT_EQ(testing_support::MessageOf(lines[1]).rfind(name + L" - exception: ", 0), 0u);
    EXPECT_EQ(lines[2].sourceLine, c.exitLine);
    EXPECT_EQ(testing_support::MessageOf(lines[2]), name + L" - <<<");
    EXPECT_EQ(pexa.ConnectionCount() + console.ConnectionCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(FourExports, ExportFailureTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<FailureCase>& info) {
                             return std::string(info.param.label);
                         });

// ---- the cause left in the thread's last error -------------------------------

constexpr const wchar_t* kPexaPipe = L"Global\\PexaModuleCommandManager";
// Not a code any step here reports: the export must have replaced it.
constexpr std::uint32_t kStaleError = 12345;

// The spill file cannot be opened for writing; a stalled write fails soon.
class CauseEnv : public platform::EnvWrapper {
  public:
    CauseEnv() : EnvWrapper(platform::Env::System()) {}
    std::unique_ptr<std::fstream> OpenFileStream(const wchar_t* path,
                                                 std::ios::openmode mode) override {
        if (unwritableSpill) return std::make_unique<std::fstream>();
        return EnvWrapper::OpenFileStream(path, mode);
    }
    std::uint32_t PipeWriteStallLimitMs() override { return 300; }
    bool unwritableSpill = false;
};

// The error code of the sender's write-failure line ("... err=[N]").
std::uint32_t LoggedWriteError(const testing_support::OrderedLogCapture& logs) {
    EXPECT_TRUE(testing_support::FenceLogs(logs));
    for (const LogLine& line : testing_support::LinesFromSource(logs, L"cmpexa_OutputCmd")) {
        const std::wstring text = testing_support::MessageOf(line);
        const std::size_t at = text.rfind(L"err=[");
        if (at != std::wstring::npos)
            return static_cast<std::uint32_t>(std::stoul(text.substr(at + 5)));
    }
    ADD_FAILURE() << "no write-failure line";
    return 0;
}

struct Outcome {
    bool result = true;
    std::uint32_t error = 0;
    void Take(bool exportResult) {
        error = platform::LastError();
        result = exportResult;
    }
};

struct CauseCase {
    const char* label;
    // Sets the scene (servers, Env, spill folder), calls the export, notes
    // its result and the last error right after it (the scene's teardown may
    // change that error), and returns the expected cause, or 0 for "the code
    // the sender logged".
    std::function<std::uint32_t(CauseEnv&, const std::filesystem::path&, Outcome*)> run;
};

const std::string& Big(std::size_t bytes) {
    static std::string block;
    if (block.size() != bytes) block.assign(bytes, 'q');
    return block;
}

const CauseCase kCauseCases[] = {
    {"no_manager",
     [](CauseEnv&, const std::filesystem::path&, Outcome* out) {
         out->Take(cmpexaApi_purgeBlackList());
         return platform::kErrorFileNotFound;
     }},
    {"invalid_input",
     [](CauseEnv&, const std::filesystem::path&, Outcome* out) {
         out->Take(cmpexaApi_putBlackList(nullptr, "b"));
         return platform::kErrorInvalidParameter;
     }},
    {"manager_hangs_up",
     [](CauseEnv&, const std::filesystem::path&, Outcome* out) {
         testing_support::HangUpServer server(kPexaPipe, 1);
         EXPECT_TRUE(server.Ok());
         out->Take(cmpexaApi_putBlackList(Big(1536 * 1024).c_str(), "b"));
         return 0u;
     }},
    {"spill_file_unwritable",
     [](CauseEnv& env, const std::filesystem::path& folder, Outcome* out) {
         testing_support::PipeRecorder server(kPexaPipe);
         EXPECT_TRUE(server.Ok());
         testing_support::ScopedLocalPathSetting local(folder.wstring());
         env.unwritableSpill = true;
         out->Take(cmpexaApi_putTiBlackList(Big(3 * 1024 * 1024).c_str(), "b"));
         env.unwritableSpill = false;
         return platform::kErrorWriteFault;
     }},
    {"write_time_out",
     [](CauseEnv&, const std::filesystem::path&, Outcome* out) {
         testing_support::StallServer server(kPexaPipe, 1, 1);
         EXPECT_TRUE(server.Ok());
         out->Take(cmpexaApi_putBlackList(Big(1024 * 1024).c_str(), "b"));
         return platform::kErrorTimeout;
     }},
};

void PrintTo(const CauseCase& c, std::ostream* os) {
    *os << c.label;
}

class ExportCauseTest : public testing::TestWithParam<CauseCase> {};

TEST_P(ExportCauseTest, LastErrorAfterA0IsTheCauseAndNoSpillFileIsLeft) {
    testing_support::ScopedLevelWordOpen levels;
    testing_support::OrderedLogCapture logs;  // the log lines really go out
    ASSERT_TRUE(logs.Ok());
    testing_support::ScratchDir folder;
    std::filesystem::create_directories(folder.Path() / "temp");
    CauseEnv env;
    platform::ScopedEnv scoped(env);

    Outcome out;
    platform::SetLastError(kStaleError);
    std::uint32_t expected = GetParam().run(env, folder.Path(), &out);

    EXPECT_FALSE(out.result);
    if (expected == 0) expected = LoggedWriteError(logs);
    EXPECT_NE(expected, 0u);
    EXPECT_EQ(out.error, expected);
    EXPECT_TRUE(testing_support::SpillFilesIn(folder.Path() / "temp").empty());
}

INSTANTIATE_TEST_SUITE_P(Failures, ExportCauseTest, testing::ValuesIn(kCauseCases),
                         [](const testing::TestParamInfo<CauseCase>& info) {
                             return std::string(info.param.label);
                         });

// ---- what one call asks of the system ----------------------------------------

// Every level held back (filter on, threshold -2); the machine's word comes
// back afterwards.
class ScopedLevelWordClosed {
  public:
    ScopedLevelWordClosed() {
        m_section.Reset(platform::OpenOrCreateLevelSection());
        m_had = platform::ReadLevelWord(&m_previous);
        platform::WriteLevelWord(0x0001FFFE);
    }
    ~ScopedLevelWordClosed() { platform::WriteLevelWord(m_had ? m_previous : 0); }
    ScopedLevelWordClosed(const ScopedLevelWordClosed&) = delete;
    ScopedLevelWordClosed& operator=(const ScopedLevelWordClosed&) = delete;

  private:
    platform::UniqueHandle m_section;
    bool m_had = false;
    std::uint32_t m_previous = 0;
};

class CallCountingEnv : public platform::EnvWrapper {
  public:
    CallCountingEnv() : EnvWrapper(platform::Env::System()) {}
    platform::Handle PipeOpenForWrite(const wchar_t* fullPath,
                                      const platform::Deadline& deadline) override {
        calls.push_back("open");
        return EnvWrapper::PipeOpenForWrite(fullPath, deadline);
    }
    bool PipeWaitForInstance(const wchar_t* fullPath, const platform::Deadline& deadline) override {
        calls.push_back("wait");
        return EnvWrapper::PipeWaitForInstance(fullPath, deadline);
    }
    bool PipeSetMessageReadMode(platform::Handle pipe) override {
        calls.push_back("mode");
        return EnvWrapper::PipeSetMessageReadMode(pipe);
    }
    bool PipeWrite(platform::Handle pipe, const void* data, std::uint32_t size,
                   std::uint32_t* written, const platform::Deadline& deadline) override {
        calls.push_back("write " + std::to_string(size));
        return EnvWrapper::PipeWrite(pipe, data, size, written, deadline);
    }
    void CloseHandle(platform::Handle h) override {
        calls.push_back("close");
        EnvWrapper::CloseHandle(h);
    }
    void SleepMs(std::uint32_t ms) override {
        calls.push_back("sleep");
        EnvWrapper::SleepMs(ms);
    }
    std::vector<std::string> calls;
};

TEST(ExportSystemCalls, FilteredPutBlackListOpensWritesEachPieceOnceAndCloses) {
    ScopedLevelWordClosed levels;
    testing_support::PipeRecorder server(kPexaPipe);
    ASSERT_TRUE(server.Ok());
    const std::string first(1500, 'a');  // the message takes two pieces
    CallCountingEnv env;
    {
        platform::ScopedEnv scoped(env);
        ASSERT_TRUE(cmpexaApi_putBlackList(first.c_str(), "b"));
    }
    ASSERT_TRUE(server.WaitForConnections(1, std::chrono::seconds(10)));
    const std::size_t bytes = server.Connections()[0].Bytes().size();
    ASSERT_GT(bytes, 1024u);
    const std::vector<std::string> expected = {"open", "mode", "write 1024",
                                               "write " + std::to_string(bytes - 1024), "close"};
    EXPECT_EQ(env.calls, expected);
}

}  // namespace
