// The socket address of a pipe, shared by the client and the server end.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

namespace platform::posix {

// Fills addr with the abstract name of fullPath ("\\.\pipe\NAME"): the UTF-8
// of the whole path, no trailing NUL. False (EINVAL) when it is empty or too
// long for an address.
bool MakePipeAddress(const wchar_t* fullPath, sockaddr_un* addr, socklen_t* len);

}  // namespace platform::posix
