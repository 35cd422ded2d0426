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

bool IsSeparator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

wchar_t LowerAscii(wchar_t c) {
    return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c;
}

bool SameIgnoringCase(const wchar_t* text, const wchar_t* lower, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (LowerAscii(text[i]) != lower[i]) return false;
    }
    return true;
}

// "X:\..." only: spill files live in a local folder, so UNC shares, device
// and pipe namespaces ("\\.\", "\\?\") and relative names are never followed.
bool IsDriveAbsolute(const wchar_t* path) {
    const wchar_t d = LowerAscii(path[0]);
    return d >= L'a' && d <= L'z' && path[1] == L':' && IsSeparator(path[2]);
}

// The name GetTempFileNameW makes: "mst", hex digits, ".tmp". A ':' would
// name an alternate stream and a '~' a short alias of some longer name.
bool HasSpillName(const wchar_t* path) {
    const wchar_t* name = path;
    for (const wchar_t* p = path; *p != L'\0'; ++p) {
        if (IsSeparator(*p)) name = p + 1;
    }
    const std::size_t n = std::wcslen(name);
    if (n < 7 || !SameIgnoringCase(name, L"mst", 3) ||
        !SameIgnoringCase(name + n - 4, L".tmp", 4)) {
        return false;
    }
    return std::wcspbrk(name, L":~") == nullptr;
}

constexpr wchar_t kVerbatimPrefix[] = L"\\\\?\\";
constexpr std::size_t kVerbatimPrefixChars = 4;

// A component that the Win32 path rules would change ("." and "..", or a
// trailing dot or space, which they strip); after "\\?\" it is taken as it is.
bool RulesWouldChange(const wchar_t* component, std::size_t n) {
    if (n == 0) return true;  // "\\" inside: a plain path would fold it
    const wchar_t last = component[n - 1];
    return last == L'.' || last == L' ';
}

// The verbatim "\\?\X:\..." form names the same folder as the plain "X:\..."
// when every component reads the same under both rules: no '/', which is a
// plain character there, and no component the plain rules would change.
bool HasExactPlainForm(const wchar_t* rest) {
    if (!IsDriveAbsolute(rest) || rest[2] != L'\\' || std::wcschr(rest, L'/') != nullptr) {
        return false;
    }
    const wchar_t* component = rest + 3;
    for (;;) {
        const wchar_t* end = std::wcschr(component, L'\\');
        const std::size_t n =
            end != nullptr ? static_cast<std::size_t>(end - component) : std::wcslen(component);
        // A trailing separator ends the path with an empty last component.
        if (end == nullptr) return n == 0 || !RulesWouldChange(component, n);
        if (RulesWouldChange(component, n)) return false;
        component = end + 1;
    }
}

// The folder in the form whose files the reading side follows, into out
// (kSpillPathChars); false when there is no such exact form.
bool FollowableFolder(const wchar_t* folder, wchar_t* out) {
    const wchar_t* plain = folder;
    if (std::wcsncmp(folder, kVerbatimPrefix, kVerbatimPrefixChars) == 0) {
        plain = folder + kVerbatimPrefixChars;
        if (!HasExactPlainForm(plain)) return false;
    }
    if (!IsDriveAbsolute(plain)) return false;
    const std::size_t n = std::wcslen(plain);
    if (n >= kSpillPathChars) return false;
    std::wmemcpy(out, plain, n + 1);
    return true;
}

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

bool IsFollowableSpillPath(const wchar_t* path) {
    return path != nullptr && std::wcslen(path) < kSpillPathChars && IsDriveAbsolute(path) &&
           HasSpillName(path);
}

bool CreateUniqueTempFile(const wchar_t* folder, wchar_t* outPath) {
    wchar_t plain[kSpillPathChars];
    if (!FollowableFolder(folder, plain) || GetTempFileNameW(plain, L"mstmp", 0, outPath) == 0) {
        return false;
    }
    if (IsFollowableSpillPath(outPath)) return true;
    DeleteFileW(outPath);
    return false;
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
