#include <cwchar>

#include "platform/env.h"
#include "platform/utf16.h"

namespace platform {

// libstdc++ opens with fopen semantics: no locks, so other processes may read
// and write the file meanwhile.
std::unique_ptr<std::fstream> OpenFileStreamAt(const wchar_t* path, std::ios::openmode mode) {
    return std::make_unique<std::fstream>(ToUtf8(path, std::wcslen(path)), mode);
}

}  // namespace platform
