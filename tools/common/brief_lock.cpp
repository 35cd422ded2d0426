#include "common/brief_lock.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <immintrin.h>
#endif

namespace tools {
namespace {

// Tries before sleeping: with the processor's pause between them about as
// long as a wake-up, far longer than the holds this is for.
constexpr int kTries = 100;

void Pause() {
#if defined(__SSE2__) || defined(_M_X64)
    _mm_pause();
#endif
}

}  // namespace

std::unique_lock<std::mutex> LockBriefly(std::mutex& mutex) {
    std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
    LockBriefly(lock);
    return lock;
}

void LockBriefly(std::unique_lock<std::mutex>& lock) {
    for (int i = 0; i < kTries; ++i) {
        if (lock.try_lock()) return;
        Pause();
    }
    lock.lock();
}

}  // namespace tools
