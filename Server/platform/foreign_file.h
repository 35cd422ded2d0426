// Files that another process named (body files of a message): opened so that
// what is checked is what is read and deleted, and never blocking.
#pragma once

#include <cstdint>

#include "platform/handle.h"
#include "platform/sender_identity.h"

namespace platform {

// Opens and claims the file at path for one reader. Succeeds only when the
// opened object is a regular file owned by owner (which must be Known()) and
// no other reader holds it; everything after works on the returned handle,
// so a swap of the name after the check changes nothing that is read.
// POSIX: open with O_NOFOLLOW | O_NONBLOCK (a symbolic link fails, a FIFO or
// device never blocks), fstat: S_ISREG and st_uid; flock LOCK_EX | LOCK_NB;
// then lstat of path must still give the same device and inode with a link
// count above 0 (a file already used up by another reader is refused).
// Windows: CreateFileW with share mode 0 (the claim), delete access and
// FILE_FLAG_OPEN_REPARSE_POINT; a disk file that is neither a directory nor
// a reparse point, whose owner (GetSecurityInfo) is owner's SID.
// readWrite adds write access (for a read-write mapping). kNoHandle with
// LastError() set on failure: kErrorFileNotFound when it does not exist,
// otherwise the system's code for the refusal (POSIX: ELOOP for a link,
// EINVAL for no regular file, EPERM for another owner, EWOULDBLOCK when
// claimed; Windows: ERROR_SHARING_VIOLATION when claimed, ERROR_ACCESS_DENIED
// for another owner, ERROR_BAD_FILE_TYPE for no regular file).
Handle OpenForeignFile(const wchar_t* path, const SenderIdentity& owner, bool readWrite);

// Reads up to size bytes at the file position (ReadFile / read). *got holds
// what came, 0 at the end. False with LastError() set on an error.
bool ReadFromFile(Handle file, void* buffer, std::uint32_t size, std::uint32_t* got);

// Reads up to size bytes at offset, leaving the file position to the caller
// (ReadFile with an OVERLAPPED offset / pread). *got holds what came, 0 past
// the end. False with LastError() set on an error.
bool ReadFromFileAt(Handle file, std::int64_t offset, void* buffer, std::uint32_t size,
                    std::uint32_t* got);

// Deletes the file that file has open, provided path still names it.
// POSIX: lstat of path must give fstat's device and inode, then unlink;
// a path that now names another object is left alone (true: handled).
// Windows: through the handle (FileDispositionInfo), which needs a handle
// opened with delete access, such as OpenForeignFile's; the file goes when
// its last handle closes. False with LastError() set when the handle cannot
// do it (Windows: opened without delete access); the caller then decides
// whether to delete by name.
bool DeleteOpenFile(Handle file, const wchar_t* path);

}  // namespace platform
