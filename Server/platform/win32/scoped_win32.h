// One holder for the Win32 values that a call hands out and a matching call
// must give back (a converted identifier for LocalFree, a registry key for
// RegCloseKey, ...), so that every way out of a function releases them.
#pragma once

#include <windows.h>

namespace platform::win32 {

// Owns one value of type T; calls Release on it unless it is still Empty.
// Not copyable.
template <typename T, auto Release, T Empty = T{}>
class Scoped {
  public:
    Scoped() = default;
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;
    ~Scoped() {
        if (m_value != Empty) Release(m_value);
    }

    // Where a call that hands the value out stores it.
    T* Out() { return &m_value; }
    T Get() const { return m_value; }

  private:
    T m_value = Empty;
};

// An identifier or descriptor from the system's local heap.
template <typename T>
using LocalMemory = Scoped<T, &LocalFree>;
using RegistryKey = Scoped<HKEY, &RegCloseKey>;

}  // namespace platform::win32
