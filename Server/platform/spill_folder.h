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

// Creates a unique empty file in folder (GetTempFileNameW with "mstmp" and 0;
// POSIX: mkstemps of "<folder>/mstXXXXXX.tmp") and writes its full path into
// outPath (kSpillPathChars). False when the folder does not exist or nothing
// can be created there; outPath is then unspecified.
bool CreateUniqueTempFile(const wchar_t* folder, wchar_t* outPath);

// Deletes the file; false with LastError() set when it cannot.
bool DeleteFileAt(const wchar_t* path);

}  // namespace platform
