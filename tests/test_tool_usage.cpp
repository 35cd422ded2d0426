// Every tool answers a usage error alike: one line on standard error naming
// the problem and pointing to --help, nothing on standard output, exit 2.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/text_lines.h"

namespace {

using testing_support::Lines;

TEST(ToolUsage, EveryToolGivesOneLineAndExitTwo) {
    struct UsageCase {
        const char* tool;
        std::vector<std::string> args;
        const char* problem;
    };
    // An option is reported by its name alone, so "--json=1" is quoted as '--json' without its
    // value. The "cmpexa-cmd" row with no arguments covers a command line that holds no mistake
    // except being empty.
    const UsageCase cases[] = {
        {"cmpexa-log-server", {"--frobnicate"}, "unknown option '--frobnicate'"},
        {"cmpexa-log-server", {"--show"}, "option '--show' needs a value"},
        {"cmpexa-cmd-manager", {"--frobnicate"}, "unknown option '--frobnicate'"},
        {"cmpexa-cmd-manager", {"--json=1"}, "unknown option '--json'"},
        {"cmpexa-cmd", {"--frobnicate"}, "unknown option '--frobnicate'"},
        {"cmpexa-cmd", {}, "no command given"},
        {"cmpexa-msg-compare", {"--frobnicate"}, "unknown option '--frobnicate'"},
    };
    for (const UsageCase& c : cases) {
        // The row without arguments has no args[0] to read, hence the test for empty.
        SCOPED_TRACE(std::string(c.tool) + " " + (c.args.empty() ? "" : c.args[0]));
        std::string error;
        auto child = testing_support::ChildProcess::Start(c.tool, c.args, &error);
        ASSERT_NE(child, nullptr) << error;
        // Starts at a value that cannot pass for the expected 2 if the wait leaves it unset.
        int code = -1;
        ASSERT_TRUE(child->Wait(std::chrono::seconds(20), &code));
        EXPECT_EQ(code, 2);
        // ElementsAre with a single string also fails on extra lines, so usage text printed after
        // the message would be caught.
        EXPECT_THAT(Lines(child->Stderr()),
                    ::testing::ElementsAre(std::string(c.tool) + ": " + c.problem + ". Try '" +
                                           c.tool + " --help'."));
        EXPECT_THAT(child->Stdout(), ::testing::IsEmpty());
    }
}

}  // namespace
