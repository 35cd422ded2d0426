#include <sys/stat.h>

#include <cerrno>
#include <cwchar>

#include "platform/file_access.h"
#include "platform/utf16.h"

namespace platform {

// The POSIX stand-in for the fixed access list: the owner alone reads and writes.
std::uint32_t ApplySpillFileAccess(const wchar_t* path) {
    if (chmod(ToUtf8(path, std::wcslen(path)).c_str(), 0600) != 0) {
        return static_cast<std::uint32_t>(errno);
    }
    return 0;
}

}  // namespace platform
