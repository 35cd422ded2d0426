// A slim reader/writer lock (Windows: SRWLOCK; POSIX: pthread_rwlock_t).
#pragma once

#include <cstddef>

namespace platform {

// Starts unlocked. Not copyable. Any thread may lock and unlock.
class SlimLock {
  public:
    SlimLock();
    ~SlimLock();
    SlimLock(const SlimLock&) = delete;
    SlimLock& operator=(const SlimLock&) = delete;

    void LockExclusive();
    void UnlockExclusive();
    void LockShared();
    void UnlockShared();

  private:
    alignas(std::max_align_t) unsigned char m_storage[64];
};

}  // namespace platform
