/*
 * Reads the whole content of a named file, or of standard input, into one string. ReadArgumentFile
 * opens the name, asks fstat what was opened and passes a regular file on to ReadAll; standard
 * input goes there directly, whatever its kind. A false return comes with a sentence in *problem.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/argument_file.h"
#include "platform/error_text.h"

namespace tools {
namespace {

std::string Reason(int code) {
    return platform::ErrorText(static_cast<std::uint32_t>(code));
}

const char* KindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "no regular file";
}

bool ReadAll(int fd, const std::string& name, std::string* out, std::string* problem) {
    char chunk[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *problem = "cannot read @" + name + ": " + Reason(errno);
            return false;
        }
        if (n == 0) return true;
        // Bytes gathered before a failing read stay in *out, so its content counts only when the
        // result is true.
        out->append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace

bool ReadArgumentFile(const std::string& name, std::string* out, std::string* problem) {
    out->clear();
    if (name == kStandardInputName) return ReadAll(STDIN_FILENO, name, out, problem);
    int fd = -1;
    do {
        // Without O_NONBLOCK, opening a FIFO that has no writer would wait here, before fstat
        // could tell its kind.
        fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        *problem = "cannot read @" + name + ": " + Reason(errno);
        return false;
    }
    // The open descriptor is examined, not the name, so the kind found belongs to the very file
    // that is read.
    struct stat st {};
    bool ok = false;
    if (::fstat(fd, &st) != 0) {
        *problem = "cannot read @" + name + ": " + Reason(errno);
    } else if (!S_ISREG(st.st_mode)) {
        *problem = "cannot read @" + name + ": it is " + KindOf(st.st_mode) +
                   ", not a regular file (use @- for standard input)";
    } else {
        // A regular file: reads never wait, so the flag can stay.
        ok = ReadAll(fd, name, out, problem);
    }
    ::close(fd);
    return ok;
}

}  // namespace tools
