/*
 * Reads a named file, or standard input, whole into a string through Win32 handles.
 * ReadArgumentFile opens the name, turns down by its handle what is not a disk file or is a
 * directory, and leaves the rest to ReadAll, which standard input reaches without these checks. On
 * false, *problem holds a sentence with the system's reason or the kind found.
 */
#include <windows.h>

#include "common/argument_file.h"
#include "platform/error_text.h"
#include "platform/utf16.h"

namespace tools {
namespace {

std::string Reason(DWORD code) {
    return platform::ErrorText(code);
}

// Reads to the end; a pipe whose writer is gone ends as the end of the data.
bool ReadAll(HANDLE file, const std::string& name, std::string* out, std::string* problem) {
    char chunk[1 << 16];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file, chunk, sizeof chunk, &got, nullptr)) {
            // Taken before any other call, since a later one may overwrite the thread's last
            // error.
            const DWORD code = ::GetLastError();
            if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return true;
            *problem = "cannot read @" + name + ": " + Reason(code);
            return false;
        }
        if (got == 0) return true;
        out->append(chunk, got);
    }
}

}  // namespace

bool ReadArgumentFile(const std::string& name, std::string* out, std::string* problem) {
    out->clear();
    if (name == kStandardInputName) {
        return ReadAll(::GetStdHandle(STD_INPUT_HANDLE), name, out, problem);
    }
    // Directories open too (backup semantics), so that they are told apart.
    const HANDLE file = ::CreateFileW(platform::FromUtf8(name).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // CreateFileW reports failure as INVALID_HANDLE_VALUE, not as null.
    if (file == INVALID_HANDLE_VALUE) {
        *problem = "cannot read @" + name + ": " + Reason(::GetLastError());
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    bool ok = false;
    // The type is asked first: a pipe or device then gets a sentence of its own instead of
    // whatever error the file information query might give for it.
    if (::GetFileType(file) != FILE_TYPE_DISK) {
        *problem = "cannot read @" + name +
                   ": it is a pipe or a device, not a regular file (use @- for standard input)";
    } else if (!::GetFileInformationByHandle(file, &info)) {
        *problem = "cannot read @" + name + ": " + Reason(::GetLastError());
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        *problem = "cannot read @" + name + ": it is a directory, not a regular file";
    } else {
        ok = ReadAll(file, name, out, problem);
    }
    ::CloseHandle(file);
    return ok;
}

}  // namespace tools
