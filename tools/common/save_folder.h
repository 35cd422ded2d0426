// A folder that a peer writes its own files into (the command manager's
// --save DIR), trusted only as far as it can be: checked once when opened and
// held open after, every file in it created new and exclusive and never
// through a link, renamed without replacing anything.
//
// POSIX: the folder is opened with O_DIRECTORY | O_NOFOLLOW and refused
// unless it is owned by the effective user or root and writable by neither
// group nor others; each parent must be owned by that user or root and not be
// writable by group or others unless it has the sticky bit (as /tmp). Files
// are made with openat(O_CREAT | O_EXCL | O_NOFOLLOW) on the folder's
// descriptor and renamed with renameat2(RENAME_NOREPLACE) (link and unlink
// where the file system has no such rename).
// Windows: the folder is held open (no delete sharing, so it cannot be
// renamed away) and refused when it is a reparse point, when its owner is
// neither the process's user, the Administrators group nor LocalSystem, or
// when its access list lets anyone else add or change files; files are made
// with CREATE_NEW and FILE_FLAG_OPEN_REPARSE_POINT and renamed with
// MoveFileExW without MOVEFILE_REPLACE_EXISTING.
//
// Every failure is a sentence with the system's reason. Thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/handle.h"

namespace tools {

class SaveFolder {
  public:
    // Opens dirUtf8, making it (mode 0700; its parents as usual) when absent.
    // Null with *why set when it cannot be made, opened or trusted.
    static std::unique_ptr<SaveFolder> Open(const std::string& dirUtf8, std::string* why);
    virtual ~SaveFolder() = default;

    // Creates the file name (no folder part) for writing. kNoHandle with
    // *why set when it exists (*taken set then), is a link, or cannot be made.
    virtual platform::UniqueHandle CreateNew(const std::string& name, bool* taken,
                                             std::string* why) = 0;
    // Writes all bytes; stops at the first failed write. False with *why.
    virtual bool Write(platform::Handle file, const char* data, std::size_t size,
                       std::string* why) = 0;
    // Renames from to to, both names in the folder; never replaces to. False
    // with *why set, and *taken when to exists already.
    virtual bool Rename(const std::string& from, const std::string& to, bool* taken,
                        std::string* why) = 0;
    // Removes a name made here (after a failed write); quietly.
    virtual void Remove(const std::string& name) = 0;

    // The folder as given, for messages.
    const std::string& Path() const { return m_path; }

  protected:
    explicit SaveFolder(std::string path) : m_path(std::move(path)) {}

  private:
    std::string m_path;
};

}  // namespace tools
