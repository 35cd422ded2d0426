// Taking a mutex that is only ever held for moments, among many threads.
#pragma once

#include <mutex>

namespace tools {

// Locks mutex, trying it for a short while before sleeping. A thread that
// finds it held then rarely sleeps, and so its holder rarely has to wake
// one: on a virtual machine waking a thread on another processor costs far
// more than the moment the mutex is held.
std::unique_lock<std::mutex> LockBriefly(std::mutex& mutex);
// The same for a lock let go for a while: takes its mutex again.
void LockBriefly(std::unique_lock<std::mutex>& lock);

}  // namespace tools
