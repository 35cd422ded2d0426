// The process's view of the machine-wide level word.
#pragma once

#include <cstdint>

#include "platform/handle.h"
#include "platform/slim_lock.h"

class CLogLevelMap {
public:
    // The one object of the process, set up by the first call (racing first
    // calls wait for that one setup). Torn down when the module is unloaded.
    static CLogLevelMap& Instance();

    // True when level passes the filter. No lock and no system call: one
    // aligned 32-bit load of the shared word and a table lookup.
    bool IsEnabled(int level) const;

    // Pure filter decision for a given word (what IsEnabled applies).
    static bool Passes(int level, std::uint32_t word);

    CLogLevelMap(const CLogLevelMap&) = delete;
    CLogLevelMap& operator=(const CLogLevelMap&) = delete;

    platform::SlimLock m_lock;
    platform::Handle m_hMapping = platform::kNoHandle;
    const std::uint32_t* m_pView = nullptr;

private:
    CLogLevelMap();
    ~CLogLevelMap();
};
