// The line sink's Reopen (what SIGHUP does; only POSIX can move a file that
// is open for writing): lines split between the old file and the new one,
// none lost or split, also while threads write.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/line_sink.h"
#include "support/child_process.h"
#include "support/line_sink_fixture.h"

namespace {

using testing_support::IsWhole;
using testing_support::LineOf;
using testing_support::Lines;
using testing_support::LineSinkTest;
using tools::LineSink;

// The rename moves the name and leaves the sink's open file alone, so a line put before Reopen
// still lands in the moved file. Reopen then opens m_path afresh, which creates the new file.
TEST_F(LineSinkTest, ReopenPutsLaterLinesInTheNewFile) {
    LineSink sink("test");
    ASSERT_TRUE(sink.OpenFile(m_path));
    sink.PutLine("before\n");
    ASSERT_EQ(std::rename(m_path.c_str(), (m_path + ".old").c_str()), 0);
    sink.PutLine("moved, not yet reopened\n");
    sink.Reopen();
    sink.PutLine("after\n");
    EXPECT_THAT(Lines(testing_support::ReadWholeFile(m_path + ".old")),
                ::testing::ElementsAre("before", "moved, not yet reopened"));
    EXPECT_THAT(Lines(testing_support::ReadWholeFile(m_path)), ::testing::ElementsAre("after"));
}

// Reopening while threads write loses and splits nothing.
TEST_F(LineSinkTest, ReopenUnderLoadKeepsEveryLineOnce) {
    constexpr int kThreads = 8;
    std::vector<std::string> files;
    // The workers read this between lines, so a line that was begun is finished and counted before
    // its thread ends.
    std::atomic<bool> stop{false};
    // One slot per thread: slot t is written by thread t alone and read after the joins, so plain
    // ints are enough.
    std::vector<int> written(kThreads, 0);
    {
        LineSink sink("test");
        ASSERT_TRUE(sink.OpenFile(m_path));
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t, &sink, &stop, &written] {
                for (int i = 0; !stop.load(); ++i) {
                    sink.PutLine(LineOf(t, i, 200) + "\n");
                    written[t] = i + 1;
                }
            });
        }
        for (int r = 0; r < 4; ++r) {
            // Each file gets lines before it is moved away.
            for (int wait = 0; wait < 2000 && std::filesystem::file_size(m_path) == 0; ++wait) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            files.push_back(m_path + "." + std::to_string(r));
            const bool moved = std::rename(m_path.c_str(), files.back().c_str()) == 0;
            if (moved) sink.Reopen();
            EXPECT_TRUE(moved);
            // Leaves the loop rather than the test: returning here would destroy joinable threads,
            // which ends the process. The stop and the joins below must still run.
            if (!moved) break;
        }
        stop.store(true);
        for (std::thread& th : threads) th.join();
    }
    // The last file, with the lines put after the final Reopen. The sink is gone by now, so the
    // files no longer grow while they are read.
    files.push_back(m_path);
    std::set<std::string> heads;
    std::size_t total = 0;
    for (const std::string& f : files) {
        for (const std::string& line : Lines(testing_support::ReadWholeFile(f))) {
            ASSERT_TRUE(IsWhole(line)) << line.substr(0, 80);
            // The part before the colon identifies a line. A line found twice raises total but not
            // the set's size, so the last check catches duplicates and the one before it catches
            // losses.
            heads.insert(line.substr(0, line.find(':')));
            ++total;
        }
        if (f != m_path) testing_support::RemoveFile(f);
    }
    std::size_t expected = 0;
    for (const int n : written) expected += static_cast<std::size_t>(n);
    EXPECT_EQ(total, expected);
    EXPECT_EQ(heads.size(), total);
}

}  // namespace
