// The line sink the peers write their output through, in process: lines of
// many threads, short and streamed, never interleave; a line is in the file
// when PutLine returns; Reopen splits the lines between the old file and
// the new one without losing any.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/line_sink.h"
#include "support/child_process.h"

namespace {

using tools::LineSink;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A line that says who wrote it and how long it is, so that a piece of
// another line inside it shows.
std::string LineOf(int thread, int i, std::size_t length) {
    std::string line =
        "t" + std::to_string(thread) + "i" + std::to_string(i) + "n" + std::to_string(length) + ":";
    line.append(length, static_cast<char>('a' + (thread + i) % 26));
    return line;
}

bool IsWhole(const std::string& line) {
    const std::size_t n = line.find('n');
    const std::size_t colon = line.find(':');
    if (n == std::string::npos || colon == std::string::npos || colon < n) return false;
    const std::size_t length = std::stoul(line.substr(n + 1, colon - n - 1));
    if (line.size() - colon - 1 != length) return false;
    return line.find_first_not_of(line.back(), colon + 1) == std::string::npos;
}

class LineSinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_path = testing_support::MakeTempFilePath();
        ASSERT_FALSE(m_path.empty());
    }
    void TearDown() override {
        testing_support::RemoveFile(m_path);
        testing_support::RemoveFile(m_path + ".old");
    }
    std::string m_path;
};

TEST_F(LineSinkTest, ShortAndStreamedLinesOfManyThreadsNeverInterleave) {
    constexpr int kThreads = 12;
    constexpr int kEach = 40;
    {
        LineSink sink("test");
        ASSERT_TRUE(sink.OpenFile(m_path));
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t, &sink] {
                for (int i = 0; i < kEach; ++i) {
                    // Every fifth line is past the whole-line bound and is
                    // streamed in pieces.
                    const std::size_t length =
                        i % 5 == 0 ? LineSink::kWholeLineBytes + 1000u * t : 50u + 37u * i;
                    const std::string line = LineOf(t, i, length);
                    if (t % 2 == 0) {
                        sink.PutLine(line + "\n");
                        continue;
                    }
                    LineSink::Line built(sink);
                    for (std::size_t at = 0; at < line.size(); at += 4096) {
                        const std::size_t n = std::min<std::size_t>(4096, line.size() - at);
                        built.Append(line.data() + at, n);
                    }
                    built.End();
                }
            });
        }
        for (std::thread& th : threads) th.join();
    }
    const auto lines = Lines(testing_support::ReadWholeFile(m_path));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
    std::set<std::string> heads;
    for (const std::string& line : lines) {
        ASSERT_TRUE(IsWhole(line)) << line.substr(0, 80);
        heads.insert(line.substr(0, line.find(':')));
    }
    EXPECT_EQ(heads.size(), lines.size());
}

TEST_F(LineSinkTest, LineIsInTheFileWhenPutLineReturns) {
    LineSink sink("test");
    ASSERT_TRUE(sink.OpenFile(m_path));
    for (int i = 0; i < 3; ++i) {
        const std::string line = LineOf(0, i, 10);
        sink.PutLine(line + "\n");
        EXPECT_EQ(Lines(testing_support::ReadWholeFile(m_path)).back(), line);
    }
}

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
    constexpr int kEach = 2000;
    std::vector<std::string> files;
    {
        LineSink sink("test");
        ASSERT_TRUE(sink.OpenFile(m_path));
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t, &sink] {
                for (int i = 0; i < kEach; ++i) sink.PutLine(LineOf(t, i, 200) + "\n");
            });
        }
        for (int r = 0; r < 4; ++r) {
            // Each file gets lines first (unless the writers are done).
            for (int wait = 0; wait < 2000 && testing_support::ReadWholeFile(m_path).empty();
                 ++wait) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            files.push_back(m_path + "." + std::to_string(r));
            ASSERT_EQ(std::rename(m_path.c_str(), files.back().c_str()), 0);
            sink.Reopen();
        }
        for (std::thread& th : threads) th.join();
    }
    files.push_back(m_path);
    std::set<std::string> heads;
    std::size_t total = 0;
    for (const std::string& f : files) {
        for (const std::string& line : Lines(testing_support::ReadWholeFile(f))) {
            ASSERT_TRUE(IsWhole(line)) << line.substr(0, 80);
            heads.insert(line.substr(0, line.find(':')));
            ++total;
        }
        if (f != m_path) testing_support::RemoveFile(f);
    }
    EXPECT_EQ(total, static_cast<std::size_t>(kThreads * kEach));
    EXPECT_EQ(heads.size(), total);
}

}  // namespace
