// The bytes of a command-line argument given as @FILE: a regular file, or
// standard input for "-". Anything else (a FIFO, a directory, a device, a
// pipe) is refused at once, without blocking: the file is opened without
// waiting for a writer (POSIX O_NONBLOCK; Windows CreateFileW, which never
// waits) and its type taken from the open handle before a byte is read.
#pragma once

#include <string>

namespace tools {

// The name as written after '@' that stands for standard input.
inline constexpr const char* kStandardInputName = "-";

// Reads all of name (UTF-8) into *out. False with *problem set to one
// sentence (which names @name and why) when it is not a regular file or
// cannot be read.
bool ReadArgumentFile(const std::string& name, std::string* out, std::string* problem);

}  // namespace tools
