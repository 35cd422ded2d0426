/*
 * Opens the shared-memory object by name, without creating it, and reports how its mode and size
 * differ. Denial works by leaving the process no room for new descriptors.
 */
#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/handle.h"
#include "support/level_section_probe.h"

namespace testing_support {

std::string LevelSectionAccessProblems() {
    platform::UniqueHandle fd(::shm_open("/log_level_map_file", O_RDONLY, 0));
    if (!fd.Valid()) return std::string("cannot open: ") + std::strerror(errno);
    struct stat st {};
    if (::fstat(static_cast<int>(fd.Get()), &st) != 0) return "cannot stat";
    std::string problems;
    const unsigned mode = st.st_mode & 07777;
    // Spells the mode in octal, digit by digit: 0600 is 384, which gives 6, 0 and 0.
    if (mode != 0644)
        problems += "mode is 0" + std::to_string(mode / 64) + std::to_string(mode / 8 % 8) +
                    std::to_string(mode % 8) + "; ";
    if (st.st_size != 4) problems += "size is " + std::to_string(st.st_size) + "; ";
    return problems;
}

bool CanDenyLevelSection() {
    return true;
}

void DenyLevelSection() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Descriptors already open keep working; only new ones are refused.
    limit.rlim_cur = 0;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace testing_support
