// The security descriptor given to spill files, built apart from applying it
// so that it can be inspected entry by entry.
#pragma once

#include <windows.h>

namespace platform::win32 {

// A descriptor and the storage of its access list, which it points into:
// neither may be copied or moved once built.
struct SpillFileSecurity {
    SpillFileSecurity() = default;
    SpillFileSecurity(const SpillFileSecurity&) = delete;
    SpillFileSecurity& operator=(const SpillFileSecurity&) = delete;

    SECURITY_DESCRIPTOR descriptor{};
    alignas(8) unsigned char aclStorage[1024]{};
    PACL Acl() { return reinterpret_cast<PACL>(aclStorage); }
};

// Fills security with an absolute descriptor whose discretionary list holds,
// in order, S-1-5-32-568, S-1-5-17 and S-1-5-18, each access-allowed with
// GENERIC_ALL and flags 3 (object and container inherit). A row whose
// identifier cannot be converted is left out. False with the last error set.
bool BuildSpillFileSecurity(SpillFileSecurity& security);

}  // namespace platform::win32
