#include <stdlib.h>  // mkstemps
#include <unistd.h>

#include <cstring>
#include <cwchar>
#include <string>

#include "platform/spill_folder.h"
#include "platform/utf16.h"

namespace platform {
namespace {

// Copies text into out (kSpillPathChars), cut to fit, always terminated.
void CopyCut(const std::wstring& text, wchar_t* out) {
    const std::size_t n = text.size() < kSpillPathChars - 1 ? text.size() : kSpillPathChars - 1;
    std::wmemcpy(out, text.data(), n);
    out[n] = L'\0';
}

bool StartsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

bool EndsWith(const std::string& text, const char* suffix) {
    const std::size_t n = std::char_traits<char>::length(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// The name part of a spill file that mkstemps made: "mst" ... ".tmp".
bool HasSpillName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return StartsWith(name, "mst") && EndsWith(name, ".tmp");
}

const char* NonEmptyEnv(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

}  // namespace

bool ReadLocalPathSetting(wchar_t* out) {
    const char* value = std::getenv("CMPEXA_LOCAL_PATH");
    if (value == nullptr) return false;
    // As the registry read does: a value that does not fit with its
    // terminator is a failed read and leaves out alone.
    const std::wstring text = FromUtf8(value, std::strlen(value));
    if (text.size() >= kSpillPathChars) return false;
    CopyCut(text, out);
    return true;
}

void AddTrailingSeparator(wchar_t* path) {
    const std::size_t n = std::wcslen(path);
    if (n == 0 || path[n - 1] == L'/' || n + 1 >= kSpillPathChars) return;
    path[n] = L'/';
    path[n + 1] = L'\0';
}

bool InternetCacheFolder(wchar_t* out) {
    const char* value = NonEmptyEnv("TMPDIR");
    if (value == nullptr) return false;
    CopyCut(FromUtf8(value, std::strlen(value)), out);
    return true;
}

bool TempFolder(wchar_t* out) {
    CopyCut(L"/tmp", out);
    return true;
}

bool IsFollowableSpillPath(const wchar_t* path) {
    if (path == nullptr || path[0] != L'/') return false;
    const std::size_t chars = std::wcslen(path);
    return chars < kSpillPathChars && HasSpillName(ToUtf8(path, chars));
}

bool CreateUniqueTempFile(const wchar_t* folder, wchar_t* outPath) {
    // A relative folder would name another folder for a reader elsewhere.
    if (folder[0] != L'/') return false;
    std::string name = ToUtf8(folder, std::wcslen(folder));
    if (name.empty() || name.back() != '/') name += '/';
    name += "mstXXXXXX.tmp";
    // mkstemps creates the file with mode 0600, exclusively.
    const int fd = mkstemps(name.data(), 4);
    if (fd < 0) return false;
    close(fd);
    const std::wstring path = FromUtf8(name);
    if (!IsFollowableSpillPath(path.c_str())) {
        unlink(name.c_str());
        return false;
    }
    CopyCut(path, outPath);
    return true;
}

bool DeleteFileAt(const wchar_t* path) {
    return unlink(ToUtf8(path, std::wcslen(path)).c_str()) == 0;
}

}  // namespace platform
