/*
 * Supplies a foreign user id and runs a reader in a forked child, so that a fatal signal there
 * becomes a test failure instead of ending the test program.
 */
#include <cerrno>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "support/msgread_files.h"

namespace msgread {

platform::SenderIdentity OtherUser() {
    const uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
    return platform::SenderIdentity(std::to_string(other));
}

::testing::AssertionResult Survives(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child < 0) return ::testing::AssertionFailure() << "fork: " << errno;
    // _exit skips the exit handlers and stream flushing inherited from the parent. Only the low 8
    // bits of the result come back, so body must return 0 to 255.
    if (child == 0) ::_exit(body());
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return ::testing::AssertionFailure() << "waitpid";
    // Checked first, because WEXITSTATUS has a meaning only after a normal exit.
    if (WIFSIGNALED(status)) {
        return ::testing::AssertionFailure() << "the reader died of signal " << WTERMSIG(status);
    }
    if (WEXITSTATUS(status) != 0) {
        return ::testing::AssertionFailure() << "the reader ended with " << WEXITSTATUS(status);
    }
    return ::testing::AssertionSuccess();
}

}  // namespace msgread
