// Numbered jobs run on a few threads, their results taken in number order:
// the scan and escaping of a large argument spread over several cores while
// one thread writes the line. Each thread makes one result at a time and at
// most kReadyAhead more wait beside the one taken, so memory stays bounded
// whatever the number of jobs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace tools {

template <typename Result>
class OrderedJobs {
  public:
    // Results made and waiting to be taken, at most, besides those the
    // threads are making.
    static constexpr std::size_t kReadyAhead = 2;
    // Free slots that wake a sleeping thread: each wake-up is a switch on
    // the caller's path, paid once for that many jobs.
    static constexpr std::size_t kWakeFor = 2;
    static_assert(kWakeFor <= 1 + kReadyAhead, "with every slot free a thread must be woken");
    // job(index, result) makes the result of job index (0 .. count-1) into a
    // result that may hold what an earlier job left in it. With no threads
    // the jobs run in Next, on the calling thread.
    using Job = std::function<void(std::size_t index, Result& result)>;

    OrderedJobs(std::size_t count, std::size_t threads, Job job)
        : m_count(count), m_job(std::move(job)), m_slots(threads == 0 ? 1 : threads + kReadyAhead) {
        m_threads.reserve(threads);
        for (std::size_t t = 0; t < threads; ++t) {
            // A thread the system will not make leaves fewer (none: the jobs
            // run in Next).
            try {
                m_threads.emplace_back([this] { Work(); });
            } catch (const std::system_error&) {
                break;
            }
        }
    }
    OrderedJobs(const OrderedJobs&) = delete;
    OrderedJobs& operator=(const OrderedJobs&) = delete;

    // Jobs not yet started are not started; running ones are waited for.
    ~OrderedJobs() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_free.notify_all();
        for (std::thread& t : m_threads) t.join();
    }

    // The result of the next job in order, valid until the next call; null
    // after the last. A job that threw throws here, in its turn.
    Result* Next() {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_holding) {
            m_holding = false;
            ++m_taken;
            // A thread that finishes a job takes a free slot without
            // sleeping; a sleeping one is woken only for kWakeFor slots at
            // once (all slots free is at least that many).
            if (m_taken + m_slots.size() - m_started >= kWakeFor) m_free.notify_one();
        }
        if (m_taken == m_count) return nullptr;
        Slot& slot = m_slots[m_taken % m_slots.size()];
        if (m_threads.empty()) {
            lock.unlock();
            Run(m_taken, slot);
            lock.lock();
        } else {
            m_ready.wait(lock, [&] { return slot.done && slot.index == m_taken; });
        }
        m_holding = true;
        if (slot.error) std::rethrow_exception(slot.error);
        return &slot.result;
    }

  private:
    struct Slot {
        Result result{};
        std::size_t index = 0;
        bool done = false;
        std::exception_ptr error;
    };

    void Run(std::size_t index, Slot& slot) {
        slot.error = nullptr;
        try {
            m_job(index, slot.result);
        } catch (...) {
            slot.error = std::current_exception();
        }
    }

    void Work() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            // A slot is free once the result it held was taken and let go.
            m_free.wait(lock, [this] {
                return m_stop || (m_started < m_count && m_started < m_taken + m_slots.size());
            });
            if (m_stop) return;
            const std::size_t index = m_started++;
            Slot& slot = m_slots[index % m_slots.size()];
            slot.done = false;
            slot.index = index;
            lock.unlock();
            Run(index, slot);
            lock.lock();
            slot.done = true;
            if (index == m_taken) m_ready.notify_one();
        }
    }

    const std::size_t m_count;
    const Job m_job;
    std::vector<Slot> m_slots;  // job i's result in slot i % size
    std::mutex m_mutex;
    // Each wake-up is a switch (and between processors, an interrupt):
    // the caller is woken only for the result it waits for, one thread per
    // slot let go.
    std::condition_variable m_ready;
    std::condition_variable m_free;
    std::size_t m_started = 0;  // jobs handed to a thread
    std::size_t m_taken = 0;    // results let go by the caller
    bool m_holding = false;     // the caller holds result m_taken
    bool m_stop = false;
    std::vector<std::thread> m_threads;
};

}  // namespace tools
