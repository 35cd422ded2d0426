/*
 * Answers null for every path, without touching the file system.
 */
#include "support/file_mode.h"

namespace testing_support {

std::optional<unsigned> PosixFileMode(const std::string&) {
    return std::nullopt;
}

}  // namespace testing_support
