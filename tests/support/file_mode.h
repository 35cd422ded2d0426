// File permission bits where the system has them, for the tests of spill files.
#pragma once

#include <optional>
#include <string>

namespace testing_support {

// POSIX: the permission bits of the file at path (UTF-8), e.g. 0600; null when
// it cannot be examined. Windows: always null (its access list is examined by
// the buffer's own tests).
std::optional<unsigned> PosixFileMode(const std::string& path);

}  // namespace testing_support
