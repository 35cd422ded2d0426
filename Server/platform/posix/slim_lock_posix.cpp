/*
 * Keeps a reader-writer lock as a pthread_rwlock_t inside the object's own bytes, from constructor
 * to destructor.
 */
#include <pthread.h>

#include "platform/slim_lock.h"

namespace platform {
namespace {

pthread_rwlock_t* Lock(unsigned char* storage) {
    return reinterpret_cast<pthread_rwlock_t*>(storage);
}

}  // namespace

SlimLock::SlimLock() {
    // A pthread_rwlock_t larger than m_storage would overrun it, so it stops the build instead.
    static_assert(sizeof(pthread_rwlock_t) <= sizeof(m_storage));
    static_assert(alignof(pthread_rwlock_t) <= alignof(std::max_align_t));
    pthread_rwlock_init(Lock(m_storage), nullptr);
}

SlimLock::~SlimLock() {
    pthread_rwlock_destroy(Lock(m_storage));
}

void SlimLock::LockExclusive() {
    pthread_rwlock_wrlock(Lock(m_storage));
}
void SlimLock::UnlockExclusive() {
    pthread_rwlock_unlock(Lock(m_storage));
}
void SlimLock::LockShared() {
    pthread_rwlock_rdlock(Lock(m_storage));
}
void SlimLock::UnlockShared() {
    // pthreads has one unlock for both modes; the calling thread must hold the lock.
    pthread_rwlock_unlock(Lock(m_storage));
}

}  // namespace platform
