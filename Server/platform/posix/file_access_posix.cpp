#include <sys/stat.h>

#include <cerrno>
#include <cwchar>

#include "platform/file_access.h"
#include "platform/utf16.h"

namespace platform {

// The POSIX stand-in for the fixed access list: the owner alone reads and writes.
bool ApplySpillFileAccess(const wchar_t* path) {
    return chmod(ToUtf8(path, std::wcslen(path)).c_str(), 0600) == 0;
}

}  // namespace platform
