// The line sink the peers write their output through, in process: lines of
// many threads, short and streamed, never interleave; a line is in the file
// when PutLine returns.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/line_sink.h"
#include "support/child_process.h"
#include "support/line_sink_fixture.h"

namespace {

using tools::LineSink;

using testing_support::IsWhole;
using testing_support::LineOf;
using testing_support::Lines;
using testing_support::LineSinkTest;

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

// Lines numbered and queued under a caller's lock, written after it: they
// come out whole and in the order of their numbers, streamed ones among them,
// and every one is in the file once the threads are done.
TEST_F(LineSinkTest, LinesQueuedUnderACallersLockKeepItsOrder) {
    constexpr int kThreads = 12;
    constexpr int kEach = 60;
    {
        LineSink sink("test");
        ASSERT_TRUE(sink.OpenFile(m_path));
        std::mutex order;
        int next = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < kEach; ++i) {
                    std::unique_lock<std::mutex> lock(order);
                    const int number = next++;
                    const bool streamed = number % 7 == 0;
                    const std::string line =
                        LineOf(number, 0, streamed ? LineSink::kWholeLineBytes + 100 : 80);
                    if (streamed) {
                        LineSink::Line built(sink);
                        built.Append(line.data(), line.size());
                        built.End();
                        continue;
                    }
                    sink.Queue(line + "\n");
                    lock.unlock();
                    sink.WriteQueued();
                }
            });
        }
        for (std::thread& th : threads) th.join();
    }
    const auto lines = Lines(testing_support::ReadWholeFile(m_path));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
    for (std::size_t n = 0; n < lines.size(); ++n) {
        ASSERT_TRUE(IsWhole(lines[n])) << lines[n].substr(0, 80);
        EXPECT_EQ(lines[n].substr(0, lines[n].find('n')), "t" + std::to_string(n) + "i0");
    }
}

// Lines numbered under the sink's own lock, with no lock of the caller's:
// short ones made there, long ones (held from their number on, whole or
// streamed) among them, and numbers that get no line. The lines come out
// whole, in the order of their numbers, and a number without a line leaves
// nothing behind.
TEST_F(LineSinkTest, LinesNumberedUnderTheSinksLockKeepTheirOrder) {
    enum class Kind { kMade, kMadeNone, kHeldWhole, kHeldStreamed, kHeldNone };
    constexpr Kind kKinds[] = {Kind::kMade,     Kind::kMade,     Kind::kHeldWhole,
                               Kind::kMadeNone, Kind::kMade,     Kind::kHeldStreamed,
                               Kind::kMade,     Kind::kHeldNone, Kind::kMade};
    constexpr int kThreads = 12;
    constexpr int kEach = 60;
    std::vector<int> expected;  // the numbers that got a line
    {
        LineSink sink("test");
        ASSERT_TRUE(sink.OpenFile(m_path));
        int next = 0;  // guarded by the sink's lock
        std::mutex expectedMutex;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    const Kind kind = kKinds[(t + i) % std::size(kKinds)];
                    int number = -1;
                    const bool none = kind == Kind::kMadeNone || kind == Kind::kHeldNone;
                    if (kind == Kind::kMade || kind == Kind::kMadeNone) {
                        sink.PutMadeLine([&](std::string& lines) {
                            number = next++;
                            if (!none) lines += LineOf(number, 0, 30u + i) + "\n";
                        });
                    } else {
                        LineSink::Line built(sink, [&] {
                            number = next++;
                            return !none;
                        });
                        const std::size_t length = kind == Kind::kHeldStreamed
                                                       ? LineSink::kWholeLineBytes + 100u * i
                                                       : 200u + i;
                        const std::string line = LineOf(number, 0, length);
                        for (std::size_t at = 0; at < line.size(); at += 4096) {
                            built.Append(line.data() + at,
                                         std::min<std::size_t>(4096, line.size() - at));
                        }
                        built.End();
                    }
                    if (!none) {
                        std::lock_guard<std::mutex> lock(expectedMutex);
                        expected.push_back(number);
                    }
                }
            });
        }
        for (std::thread& th : threads) th.join();
    }
    std::sort(expected.begin(), expected.end());
    const auto lines = Lines(testing_support::ReadWholeFile(m_path));
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t n = 0; n < lines.size(); ++n) {
        ASSERT_TRUE(IsWhole(lines[n])) << lines[n].substr(0, 80);
        EXPECT_EQ(lines[n].substr(0, lines[n].find('n')), "t" + std::to_string(expected[n]) + "i0");
    }
}

// A line whose making fails partway leaves nothing of itself (unless part
// of it was already streamed, which ends with its newline), and the output
// goes on: the next line comes out whole, on its own.
TEST_F(LineSinkTest, ALineWhoseMakingFailsLeavesNoPartAndTheOutputGoesOn) {
    struct Case {
        const char* label;
        std::function<void(LineSink&)> fail;
        std::size_t partLines;  // lines of the failed one that stay
    };
    const std::string head = "{\"arguments\": [\"abc";
    const Case cases[] = {
        {"made under the lock",
         [&](LineSink& sink) {
             sink.PutMadeLine([&](std::string& lines) {
                 lines += head;
                 throw std::runtime_error("make");
             });
         },
         0},
        {"order function",
         [](LineSink& sink) {
             LineSink::Line line(sink, []() -> bool { throw std::runtime_error("order"); });
         },
         0},
        {"held, still whole",
         [&](LineSink& sink) {
             LineSink::Line line(sink, [] { return true; });
             line.Append(head.data(), head.size());
             throw std::runtime_error("write");
         },
         0},
        {"not held, still whole",
         [&](LineSink& sink) {
             LineSink::Line line(sink);
             line.Append(head.data(), head.size());
             throw std::runtime_error("write");
         },
         0},
        {"held, partly streamed",
         [](LineSink& sink) {
             LineSink::Line line(sink, [] { return true; });
             const std::string part(LineSink::kWholeLineBytes + 1, 'x');
             line.Append(part.data(), part.size());
             throw std::runtime_error("write");
         },
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        testing_support::RemoveFile(m_path);
        {
            LineSink sink("test");
            ASSERT_TRUE(sink.OpenFile(m_path));
            EXPECT_THROW(c.fail(sink), std::runtime_error);
            sink.PutMadeLine([](std::string& lines) { lines += "{\"next\": 1}\n"; });
            sink.PutLine("{\"next\": 2}\n");
        }
        const auto lines = Lines(testing_support::ReadWholeFile(m_path));
        ASSERT_EQ(lines.size(), c.partLines + 2);
        EXPECT_EQ(lines[c.partLines], "{\"next\": 1}");
        EXPECT_EQ(lines[c.partLines + 1], "{\"next\": 2}");
    }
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

}  // namespace
