// The log server on Windows: there is no system journal, and --journal is
// refused with a sentence, as a usage error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/child_process.h"
#include "support/text_lines.h"

namespace {

TEST(LogServerWindows, JournalIsRefusedWithASentence) {
    std::string error;
    auto child = testing_support::ChildProcess::Start("cmpexa-log-server", {"--journal"}, &error);
    ASSERT_NE(child, nullptr) << error;
    int code = -1;
    ASSERT_TRUE(child->Wait(std::chrono::seconds(20), &code));
    EXPECT_EQ(code, 2);
    EXPECT_THAT(testing_support::Lines(child->Stderr()),
                ::testing::ElementsAre("cmpexa-log-server: --journal is not available: this "
                                       "system has no journal. Try 'cmpexa-log-server --help'."));
}

}  // namespace
