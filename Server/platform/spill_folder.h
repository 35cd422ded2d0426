// Where large messages spill to, and the unique temporary file they spill into.
#pragma once

#include <cstddef>

namespace platform {

// Size, in wide characters with the terminator, of every path buffer below.
inline constexpr std::size_t kSpillPathChars = 521;

// Reads the configured folder into out (kSpillPathChars). Windows: value
// "Local_Path" under HKLM "SOFTWARE\Corvane\Halden\service\Information" in
// the 32-bit view, opened with query rights only, read straight into out
// (at most 1042 bytes). POSIX: the environment variable CMPEXA_LOCAL_PATH.
// Returns true when a value was read (out may then lack a terminator: the
// caller forces one); out is untouched otherwise.
bool ReadLocalPathSetting(wchar_t* out);

// Adds the path separator ('\\' on Windows, '/' on POSIX) unless path already
// ends with one (PathAddBackslashW), within kSpillPathChars.
void AddTrailingSeparator(wchar_t* path);

// The current user's temporary-internet-files folder, created when missing
// (SHGetFolderPathW 0x8020, flag 1). POSIX: $TMPDIR when set and not empty.
bool InternetCacheFolder(wchar_t* out);

// The system temporary folder (GetTempPathW, 520 characters). POSIX: "/tmp".
bool TempFolder(wchar_t* out);

// The one rule for the path of a spill file that the reading side follows
// (IsSpillFormFile applies it before it looks at the file) and so the only
// kind of path the sending side spills to (CreateUniqueTempFile makes no
// other). Form only, no file system: at most kSpillPathChars - 1 characters;
// a name (the part after the last separator) that starts with "mst" and ends
// with ".tmp"; Windows: compared without regard to case, the path
// drive-absolute ("X:\..."; no UNC share, no "\\?\" or "\\.\" namespace, no
// relative name), and no ':' (alternate stream) or '~' (short alias) in the
// name; POSIX: compared exactly, the path absolute.
bool IsFollowableSpillPath(const wchar_t* path);

// Creates a unique empty file in folder (GetTempFileNameW with "mstmp" and 0;
// POSIX: mkstemps of "<folder>/mstXXXXXX.tmp") and writes its full path into
// outPath (kSpillPathChars). The path always passes IsFollowableSpillPath: a
// folder written "\\?\X:\..." is first made the plain "X:\..." where that names
// the same folder exactly; any other folder whose files would not pass (a
// relative one, another namespace, one too long) gets no file. False when
// the folder does not exist, nothing can be created there or its file would
// not be followed; outPath is then unspecified and no file is left.
bool CreateUniqueTempFile(const wchar_t* folder, wchar_t* outPath);

// Deletes the file; false with LastError() set when it cannot.
bool DeleteFileAt(const wchar_t* path);

}  // namespace platform
