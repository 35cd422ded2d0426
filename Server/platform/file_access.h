// The access list given to a spill file before its path is sent.
#pragma once

#include <cstdint>

namespace platform {

// Replaces the access list of the file or folder at path. Windows: the three
// entries S-1-5-32-568, S-1-5-17, S-1-5-18, each GENERIC_ALL with flags 3, in
// that order, as the whole DACL (SetFileSecurityW, DACL_SECURITY_INFORMATION).
// POSIX: mode 0600. False with LastError() set when the list cannot be built
// or applied.
bool ApplySpillFileAccess(const wchar_t* path);

}  // namespace platform
