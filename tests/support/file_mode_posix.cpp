/*
 * Asks stat, so a symbolic link is followed, and keeps the set-id and sticky bits with the
 * permissions.
 */
#include <sys/stat.h>

#include "support/file_mode.h"

namespace testing_support {

std::optional<unsigned> PosixFileMode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<unsigned>(st.st_mode & 07777);
}

}  // namespace testing_support
