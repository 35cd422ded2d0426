// Platform checks on the machine-wide level section for the level map tests.
#pragma once

#include <string>

namespace testing_support {

// Checks the level section as this platform's code creates it against the
// house conventions (POSIX: the shared-memory object has mode 0644 and 4
// bytes; Windows: the descriptor given at creation lets Everyone read and the
// local system account and the administrators read and write, in that order,
// and the live section carries it where the system keeps it). Empty when all
// holds, otherwise what differs.
std::string LevelSectionAccessProblems();

// Whether DenyLevelSection can work on this platform.
bool CanDenyLevelSection();

// Leaves this process unable to open or create the section from now on
// (POSIX: no new descriptor can be opened). For a child process only.
void DenyLevelSection();

}  // namespace testing_support
