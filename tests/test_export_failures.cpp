// The exports when building the message throws: the exception stops at the C
// boundary, is logged, and the export returns 0. The exports' source is built
// into this test (not the module) so that the test can make the storage of
// the very buffers the exports build run out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "libUtilSerialization/util_acc_buffer.h"
#include "support/cmdtest_logs.h"
#include "support/cmdtest_ordered_logs.h"
#include "support/pipe_recorder.h"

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

}  // namespace
