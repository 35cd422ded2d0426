// The lock for mutexes held only for moments: it excludes like any lock,
// whether it got the mutex while trying or had to sleep for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "common/brief_lock.h"

namespace {

using tools::LockBriefly;

// Threads count under the lock, taken fresh or taken again after a let-go;
// a count lost shows two holders at once.
TEST(BriefLock, NoTwoThreadsHoldItAtOnce) {
    constexpr int kThreads = 8;
    constexpr int kEach = 20000;
    std::mutex mutex;
    long long count = 0;
    int holders = 0;
    int mostHolders = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                std::unique_lock<std::mutex> lock = LockBriefly(mutex);
                if (t % 2 == 1) {
                    lock.unlock();
                    LockBriefly(lock);
                }
                ASSERT_TRUE(lock.owns_lock());
                mostHolders = std::max(mostHolders, ++holders);
                ++count;
                --holders;
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(count, static_cast<long long>(kThreads) * kEach);
    EXPECT_EQ(mostHolders, 1);
}

// A holder that keeps the mutex far longer than the tries last: the lock
// sleeps until it is let go, and never returns without it.
TEST(BriefLock, AThreadWaitsPastItsTriesUntilTheHolderLetsGo) {
    for (const bool again : {false, true}) {
        std::mutex mutex;
        std::unique_lock<std::mutex> held(mutex);
        std::atomic<bool> letGo{false};
        std::atomic<bool> tookItHeld{false};
        std::atomic<bool> owned{false};
        std::thread waiter([&] {
            std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
            if (again) {
                LockBriefly(lock);
            } else {
                lock = LockBriefly(mutex);
            }
            tookItHeld = !letGo.load();
            owned = lock.owns_lock();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        letGo = true;
        held.unlock();
        waiter.join();
        EXPECT_FALSE(tookItHeld.load()) << "again " << again;
        EXPECT_TRUE(owned.load()) << "again " << again;
    }
}

}  // namespace
