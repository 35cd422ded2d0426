/*
 * Opens a folder once, checks who owns it and who can write to it, then does its file work through
 * the kept descriptor. Open makes the folder, refuses a link, runs FolderProblem on the descriptor
 * and ParentsProblem on the path, and hands the descriptor to a PosixSaveFolder. A caller then
 * creates a name, writes to the handle, and renames or removes the name.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/save_folder.h"
#include "platform/error_text.h"

namespace tools {
namespace {

std::string Reason(int code) {
    return platform::ErrorText(static_cast<std::uint32_t>(code));
}

std::string ModeText(mode_t mode) {
    // Mode 040775 gives "0775", a sticky 041777 gives "1777": at most four octal digits and the
    // zero, so eight bytes are enough.
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Owned by the user this program runs as, or by root.
bool TrustedOwner(uid_t owner) {
    return owner == ::geteuid() || owner == 0;
}

// Empty when the folder at fd can be trusted, else why not.
std::string FolderProblem(int fd, const std::string& path) {
    struct stat st {};
    // Asks about the open descriptor, not the path, so the answer concerns the very folder that
    // files will be created in.
    if (::fstat(fd, &st) != 0) return "cannot check " + path + " (" + Reason(errno) + ")";
    if (!TrustedOwner(st.st_uid)) {
        return path + " is owned by user " + std::to_string(st.st_uid) +
               ", neither this program's user (" + std::to_string(::geteuid()) + ") nor root";
    }
    // Mode 0775 leaves 0020 and names the group; 0777 leaves 0022 and names others. Unlike for a
    // parent, the sticky bit is no excuse here.
    if ((st.st_mode & 0022) != 0) {
        return path + " can be written by " + ((st.st_mode & 0002) != 0 ? "others" : "its group") +
               " (mode " + ModeText(st.st_mode) + ")";
    }
    return {};
}

// Empty when no parent of path lets another user swap the folder, else why.
std::string ParentsProblem(const std::string& path) {
    std::error_code ec;
    std::filesystem::path at = std::filesystem::absolute(path, ec).lexically_normal();
    if (ec) return {};
    // For "/srv/in/" the last part is empty, and the loop's first step up would reach "/srv/in",
    // the folder itself, in place of its parent.
    if (at.filename().empty()) at = at.parent_path();  // a trailing '/'
    while (at != at.root_path() && at.has_parent_path()) {
        at = at.parent_path();
        struct stat st {};
        if (::stat(at.c_str(), &st) != 0) continue;
        const std::string shown = at.string();
        if (!TrustedOwner(st.st_uid)) {
            return "its parent folder " + shown + " is owned by user " + std::to_string(st.st_uid) +
                   ", neither this program's user nor root";
        }
        // A sticky folder passes because ordinary users cannot rename or remove another user's
        // entries there: 1777 is accepted, 0777 refused.
        if ((st.st_mode & 0022) != 0 && (st.st_mode & S_ISVTX) == 0) {
            return "its parent folder " + shown + " can be written by others (mode " +
                   ModeText(st.st_mode) + ")";
        }
    }
    return {};
}

class PosixSaveFolder final : public SaveFolder {
  public:
    PosixSaveFolder(std::string path, int fd) : SaveFolder(std::move(path)), m_fd(fd) {}
    ~PosixSaveFolder() override { ::close(m_fd); }

    platform::UniqueHandle CreateNew(const std::string& name, bool* taken,
                                     std::string* why) override {
        // The name must have no folder part: it is looked up from m_fd, and O_NOFOLLOW guards just
        // the last component. The umask trims 0666, so 022 gives 0644.
        const int fd = ::openat(m_fd, name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            *taken = errno == EEXIST;
            *why = "cannot create " + Shown(name) + " (" + Reason(errno) + ")";
        }
        return platform::UniqueHandle(fd < 0 ? platform::kNoHandle : fd);
    }

    bool Write(platform::Handle file, const char* data, std::size_t size,
               std::string* why) override {
        while (size > 0) {
            const ssize_t n = ::write(static_cast<int>(file), data, size);
            if (n < 0 && errno == EINTR) continue;
            // A return of 0 sets no errno, so ENOSPC stands in for it; trying again could loop
            // forever. Bytes already written stay in the file.
            if (n <= 0) {
                *why = "cannot write to " + Path() + " (" + Reason(n < 0 ? errno : ENOSPC) + ")";
                return false;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    bool Rename(const std::string& from, const std::string& to, bool* taken,
                std::string* why) override {
        *taken = false;
        // Fails with EEXIST in one step rather than replace the target. In the link and unlink
        // fallback both names exist for a moment, and errno below then comes from linkat.
        if (::renameat2(m_fd, from.c_str(), m_fd, to.c_str(), RENAME_NOREPLACE) == 0) return true;
        if (errno == EINVAL || errno == ENOSYS) {
            // No such rename here: a new link fails as well when the name is taken.
            if (::linkat(m_fd, from.c_str(), m_fd, to.c_str(), 0) == 0) {
                ::unlinkat(m_fd, from.c_str(), 0);
                return true;
            }
        }
        *taken = errno == EEXIST;
        *why = "cannot name " + Shown(to) + " (" + Reason(errno) + ")";
        return false;
    }

    void Remove(const std::string& name) override { ::unlinkat(m_fd, name.c_str(), 0); }

  private:
    std::string Shown(const std::string& name) const { return Path() + "/" + name; }

    int m_fd;
};

}  // namespace

std::unique_ptr<SaveFolder> SaveFolder::Open(const std::string& dirUtf8, std::string* why) {
    std::error_code ec;
    const std::filesystem::path dir(dirUtf8);
    if (dir.has_parent_path() && !dir.parent_path().empty()) {
        std::filesystem::create_directories(dir.parent_path(), ec);
    }
    // EEXIST goes on to the open below, which tells a folder from a file or a link. An existing
    // folder keeps its own mode.
    if (::mkdir(dirUtf8.c_str(), 0700) != 0 && errno != EEXIST) {
        *why = "cannot make " + dirUtf8 + " (" + Reason(errno) + ")";
        return nullptr;
    }
    const int fd = ::open(dirUtf8.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Saved because lstat may change errno. A link can fail with ENOTDIR as well as ELOOP
        // here, so lstat picks the right sentence.
        const int code = errno;
        struct stat st {};
        const bool link = ::lstat(dirUtf8.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        *why = link || code == ELOOP ? dirUtf8 + " is a symbolic link, not a folder"
               : code == ENOTDIR     ? dirUtf8 + " is not a folder"
                                     : "cannot open " + dirUtf8 + " (" + Reason(code) + ")";
        return nullptr;
    }
    std::string problem = FolderProblem(fd, dirUtf8);
    if (problem.empty()) {
        problem = ParentsProblem(dirUtf8);
        if (!problem.empty()) problem = dirUtf8 + " cannot be trusted: " + problem;
    }
    if (!problem.empty()) {
        ::close(fd);
        *why = problem;
        return nullptr;
    }
    return std::make_unique<PosixSaveFolder>(dirUtf8, fd);
}

}  // namespace tools
