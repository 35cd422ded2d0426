#include <shlobj.h>
#include <shlwapi.h>
#include <windows.h>

#include <cwchar>

#include "platform/spill_folder.h"
#include "platform/win32/scoped_win32.h"

namespace platform {
namespace {

constexpr wchar_t kSettingKey[] = L"SOFTWARE\\Corvane\\Halden\\service\\Information";
constexpr wchar_t kSettingValue[] = L"Local_Path";
// Room for the whole path array, in bytes.
constexpr DWORD kSettingBytes = static_cast<DWORD>(kSpillPathChars * sizeof(wchar_t));
constexpr int kInternetCacheCreate = 0x8020;  // CSIDL_INTERNET_CACHE | CSIDL_FLAG_CREATE
constexpr DWORD kDefaultPath = 1;             // SHGFP_TYPE_DEFAULT
constexpr DWORD kTempPathChars = 520;

}  // namespace

bool ReadLocalPathSetting(wchar_t* out) {
    win32::RegistryKey key;
    // Query rights suffice to read one value; asking for more would lose the
    // setting on every host that does not run as an administrator.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingKey, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY,
                      key.Out()) != ERROR_SUCCESS) {
        return false;
    }
    // The system may scribble on the buffer when the value does not fit;
    // keep what the caller had in that case.
    wchar_t saved[kSpillPathChars];
    std::wmemcpy(saved, out, kSpillPathChars);
    DWORD size = kSettingBytes;
    const LSTATUS rc = RegQueryValueExW(key.Get(), kSettingValue, nullptr, nullptr,
                                        reinterpret_cast<BYTE*>(out), &size);
    if (rc != ERROR_SUCCESS) {
        std::wmemcpy(out, saved, kSpillPathChars);
        return false;
    }
    return true;
}

// The buffer is longer than MAX_PATH, which PathAddBackslashW assumes; it
// leaves longer paths alone.
void AddTrailingSeparator(wchar_t* path) {
    PathAddBackslashW(path);
}

bool InternetCacheFolder(wchar_t* out) {
    return SUCCEEDED(SHGetFolderPathW(nullptr, kInternetCacheCreate, nullptr, kDefaultPath, out));
}

bool TempFolder(wchar_t* out) {
    const DWORD n = GetTempPathW(kTempPathChars, out);
    return n != 0 && n <= kTempPathChars;
}

bool CreateUniqueTempFile(const wchar_t* folder, wchar_t* outPath) {
    return GetTempFileNameW(folder, L"mstmp", 0, outPath) != 0;
}

// A file that came with a read-only attribute (Wine turns the spill file's
// access list into one) cannot be deleted as it is: the reader that was handed
// the file clears the attribute and tries once more.
bool DeleteFileAt(const wchar_t* path) {
    if (DeleteFileW(path) != FALSE) return true;
    const DWORD error = GetLastError();
    const DWORD attributes = GetFileAttributesW(path);
    if (error != ERROR_ACCESS_DENIED || attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & FILE_ATTRIBUTE_READONLY) == 0 ||
        SetFileAttributesW(path, attributes & ~FILE_ATTRIBUTE_READONLY) == FALSE) {
        SetLastError(error);
        return false;
    }
    return DeleteFileW(path) != FALSE;
}

}  // namespace platform
