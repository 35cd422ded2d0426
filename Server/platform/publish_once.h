// One-time setup that never holds a lock. Racing first callers each make the
// value themselves (system calls, sleeps and all), and the first to publish it
// wins; the others throw theirs away. No caller ever waits for another, so a
// child forked while some thread was inside a setup (a thread the child does
// not have) still finishes: it simply sets up again for itself.
//
// Both kinds are constant-initialised and trivially destructible: declared at
// namespace scope they need no guard and are never torn down at exit.
#pragma once

#include <atomic>
#include <memory>
#include <type_traits>

namespace platform {

// A pointer to an object made once and kept for the life of the process.
template <class T>
class PublishedOnce {
  public:
    constexpr PublishedOnce() = default;
    PublishedOnce(const PublishedOnce&) = delete;
    PublishedOnce& operator=(const PublishedOnce&) = delete;

    // The published object, or null while there is none. One acquire load.
    T* Get() const { return m_value.load(std::memory_order_acquire); }

    // Publishes made unless an object is there already, and returns the one in
    // force. A made object that lost is destroyed here.
    T* Publish(std::unique_ptr<T> made) {
        T* expected = nullptr;
        if (m_value.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel,
                                            std::memory_order_acquire)) {
            return made.release();
        }
        return expected;
    }

    // Takes the object back (a module's unload); null when there was none.
    std::unique_ptr<T> Take() {
        return std::unique_ptr<T>(m_value.exchange(nullptr, std::memory_order_acq_rel));
    }

  private:
    std::atomic<T*> m_value{nullptr};
};

// A plain value copied once into static storage.
template <class T>
class CopiedOnce {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

  public:
    constexpr CopiedOnce() = default;
    CopiedOnce(const CopiedOnce&) = delete;
    CopiedOnce& operator=(const CopiedOnce&) = delete;

    // The published value, or null while there is none.
    const T* Get() const {
        return m_state.load(std::memory_order_acquire) == kReady ? &m_value : nullptr;
    }

    // Publishes made unless another caller has or is publishing; returns the
    // published value, or &made while another caller is still copying its own
    // (which made equals: every caller computes the same value).
    const T* Publish(const T& made) {
        int expected = kEmpty;
        if (m_state.compare_exchange_strong(expected, kCopying, std::memory_order_acquire)) {
            m_value = made;
            m_state.store(kReady, std::memory_order_release);
            return &m_value;
        }
        return expected == kReady ? &m_value : &made;
    }

  private:
    static constexpr int kEmpty = 0;
    static constexpr int kCopying = 1;
    static constexpr int kReady = 2;

    std::atomic<int> m_state{kEmpty};
    T m_value{};
};

}  // namespace platform
