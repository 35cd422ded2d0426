// Jobs run on a few threads come back in number order, each result whole,
// never more made ahead than the slots allow, a job's exception in its turn,
// and a caller that stops early neither hangs nor starts the rest.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/ordered_jobs.h"

namespace {

using Jobs = tools::OrderedJobs<std::string>;

// What job i makes: long enough that a torn or reused result shows.
std::string Made(std::size_t i) {
    return std::to_string(i) + ":" + std::string(100 + i % 7, static_cast<char>('a' + i % 26));
}

void Stall(std::size_t i) {
    // Later jobs often finish first: odd ones wait a little.
    if (i % 2 == 1) std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 5)));
}

TEST(OrderedJobs, ResultsComeInNumberOrderWhateverFinishesFirst) {
    struct Case {
        std::size_t count;
        std::size_t threads;
    };
    const Case cases[] = {{0, 0}, {0, 3}, {1, 0}, {1, 4}, {5, 0}, {5, 1}, {40, 2}, {40, 4}, {3, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE("count " + std::to_string(c.count) + ", threads " + std::to_string(c.threads));
        Jobs jobs(c.count, c.threads, [](std::size_t i, std::string& result) {
            Stall(i);
            result = Made(i);
        });
        std::size_t taken = 0;
        while (const std::string* result = jobs.Next()) {
            EXPECT_EQ(*result, Made(taken));
            ++taken;
        }
        EXPECT_EQ(taken, c.count);
        EXPECT_EQ(jobs.Next(), nullptr);
    }
}

TEST(OrderedJobs, MakesNoMoreAheadThanItsSlots) {
    for (const std::size_t threads : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        const std::size_t slots = threads == 0 ? 1 : threads + Jobs::kReadyAhead;
        std::atomic<std::size_t> taken{0};
        std::atomic<std::size_t> worstAhead{0};
        Jobs jobs(60, threads, [&](std::size_t i, std::string& result) {
            // Job i may start once result i - slots was let go.
            const std::size_t ahead = i - taken.load();
            std::size_t worst = worstAhead.load();
            while (ahead > worst && !worstAhead.compare_exchange_weak(worst, ahead)) {
            }
            result = Made(i);
        });
        while (const std::string* result = jobs.Next()) {
            ASSERT_EQ(*result, Made(taken.load()));
            std::this_thread::sleep_for(std::chrono::microseconds(100));  // a slow writer
            ++taken;
        }
        EXPECT_LT(worstAhead.load(), slots);
        if (threads > 0) {
            EXPECT_GT(worstAhead.load(), 0u) << "no job ran ahead of the caller";
        }
    }
}

TEST(OrderedJobs, AJobThatThrowsThrowsInItsTurn) {
    for (const std::size_t threads : {std::size_t{0}, std::size_t{4}}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        Jobs jobs(20, threads, [](std::size_t i, std::string& result) {
            if (i == 7) throw std::runtime_error("job 7");
            result = Made(i);
        });
        for (std::size_t i = 0; i < 7; ++i) {
            const std::string* result = jobs.Next();
            ASSERT_NE(result, nullptr);
            EXPECT_EQ(*result, Made(i));
        }
        EXPECT_THROW(jobs.Next(), std::runtime_error);
    }
}

TEST(OrderedJobs, StoppingEarlyStartsNoMoreThanTheSlotsAhead) {
    constexpr std::size_t kThreads = 3;
    std::atomic<std::size_t> started{0};
    {
        Jobs jobs(10000, kThreads, [&](std::size_t i, std::string& result) {
            ++started;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            result = Made(i);
        });
        for (std::size_t i = 0; i < 5; ++i) ASSERT_NE(jobs.Next(), nullptr);
    }
    // Taken 5, the fifth held: at most the slots' worth after the fourth.
    EXPECT_LE(started.load(), 4 + kThreads + Jobs::kReadyAhead);
    EXPECT_GE(started.load(), 5u);
}

}  // namespace
