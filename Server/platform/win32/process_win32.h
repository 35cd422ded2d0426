// The file-name part of an ANSI path, apart from the system call that gets the
// path, so that it can be checked under any code page.
#pragma once

#include <windows.h>

namespace platform::win32 {

// The part of path after its last backslash (all of path when it has none).
// In a double-byte code page the second byte of a character may be 0x5C: it is
// part of that character, not a separator. codePage may be CP_ACP.
const char* AnsiFileNamePart(const char* path, UINT codePage);

}  // namespace platform::win32
