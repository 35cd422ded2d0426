// Existing files read in place: the size probe, the read-write mapping of a
// result file, and the check that a path a peer sent names a spill-form file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/handle.h"

namespace platform {

// Opens an existing file, sharing read and write (Windows: CreateFileW,
// OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL). kNoHandle with LastError() set on failure.
Handle OpenExistingFile(const wchar_t* path, bool readWrite);

// The file's size (GetFileSizeEx / fstat). False with LastError() set.
bool FileSize(Handle file, std::int64_t* size);

// An unnamed read-write mapping of the whole file with maxSize as its maximum
// (CreateFileMappingW, PAGE_READWRITE; POSIX: a duplicate of the descriptor).
// kNoHandle with LastError() set; an empty file cannot be mapped
// (ERROR_FILE_INVALID / EINVAL), and kNoHandle as file is refused
// (ERROR_INVALID_HANDLE / EBADF) rather than taken as the paging file.
Handle CreateFileMappingReadWrite(Handle file, std::int64_t maxSize);

// Maps the whole mapping with all access (MapViewOfFile, FILE_MAP_ALL_ACCESS,
// offset 0, length 0). size is what CreateFileMappingReadWrite was given.
// Null with LastError() set on failure.
// POSIX: the view is guarded for as long as it is mapped. Another process
// may truncate the file under it; a read of a page past the new end then
// does not kill the process with SIGBUS: the whole view is replaced by
// private pages in which every byte is 0xFF (so that any length read there
// is out of range and the message reads as malformed), and ViewIntact turns
// false. A SIGBUS handler is installed with the first view and kept for the
// life of the process (never removed or installed again); it passes every
// other SIGBUS on to the handler that was there before it, and a fault that
// a later host handler passes back to it from there ends the process as
// without either handler, never a loop. At most 256 views are guarded at
// once: a further one fails with ENOMEM.
// Windows: the system refuses to truncate a mapped file; nothing to guard.
void* MapWholeView(Handle mapping, std::int64_t size);

// False once a read of view (from MapWholeView, still mapped) found its file
// cut short (POSIX); always true on Windows and for views not known.
bool ViewIntact(const void* view);

// Lets the system take back the resident pages of a part of a view from
// MapWholeView that the caller is done with, so that reading a large view
// from start to end does not keep it all in memory; the bytes stay readable
// (a later read brings them back from the file). Only the whole pages inside
// [start, start + size) are released. POSIX: madvise(MADV_DONTNEED), which
// for a shared file mapping drops the page table entries only; Windows:
// VirtualUnlock, which takes unlocked pages out of the working set. Keeps the
// thread's last error; nothing to report.
void ReleaseViewPages(const void* start, std::size_t size);

// Releases a view from MapWholeView; a null view is ignored. Keeps the
// thread's last error. Any thread, but not while another uses the view.
void UnmapWholeView(void* view, std::int64_t size);

// Whether a file exists at path, by the C runtime's stat of a wide name
// (Windows: _wstat64, so that files of 2 GiB and more are found too). False
// with the C runtime's errno value as the last error when it does not.
bool StatFile(const wchar_t* path);

// True when path passes IsFollowableSpillPath (platform/spill_folder.h: the
// one rule the sending side spills by) and names an existing regular file,
// reached without a symbolic link in its last component on POSIX. Paths taken
// from a message are followed, mapped or deleted only when this holds.
// Windows: the file must be no directory, reparse point or device
// (GetFileAttributesW). POSIX: lstat must report a regular file.
bool IsSpillFormFile(const wchar_t* path);

// The name in the system's narrow encoding, as a "%S" log argument takes it:
// the ANSI code page on Windows (WideCharToMultiByte, CP_ACP; characters it
// lacks become its default character), UTF-8 on POSIX.
std::string NarrowFileName(const wchar_t* path);

}  // namespace platform
