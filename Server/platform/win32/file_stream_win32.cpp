#include <filesystem>

#include "platform/env.h"

namespace platform {

// The wide path goes to _wfopen, which shares the file for reading and writing.
std::unique_ptr<std::fstream> OpenFileStreamAt(const wchar_t* path, std::ios::openmode mode) {
    return std::make_unique<std::fstream>(std::filesystem::path(path), mode);
}

}  // namespace platform
