/*
 * Builds the lock on an SRWLOCK kept inside the object's own m_storage bytes, so each method only
 * casts that storage and calls the matching system function.
 */
#include <windows.h>

#include "platform/slim_lock.h"

namespace platform {
namespace {

SRWLOCK* Lock(unsigned char* storage) {
    return reinterpret_cast<SRWLOCK*>(storage);
}

}  // namespace

SlimLock::SlimLock() {
    static_assert(sizeof(SRWLOCK) <= sizeof(m_storage));
    static_assert(alignof(SRWLOCK) <= alignof(std::max_align_t));
    InitializeSRWLock(Lock(m_storage));
}

// An SRWLOCK needs no cleanup.
SlimLock::~SlimLock() = default;

// Not recursive: a thread that already holds the lock in either mode deadlocks here.
void SlimLock::LockExclusive() {
    AcquireSRWLockExclusive(Lock(m_storage));
}
void SlimLock::UnlockExclusive() {
    ReleaseSRWLockExclusive(Lock(m_storage));
}
void SlimLock::LockShared() {
    AcquireSRWLockShared(Lock(m_storage));
}
void SlimLock::UnlockShared() {
    ReleaseSRWLockShared(Lock(m_storage));
}

}  // namespace platform
