// Identities from Windows tokens, shared by the pipe's server end and the
// owner check of foreign files.
#pragma once

#include <windows.h>

#include "platform/sender_identity.h"

namespace platform::win32 {

// The user of token (TOKEN_QUERY access) as an identity; none when it
// cannot be read.
SenderIdentity IdentityOfToken(HANDLE token);

}  // namespace platform::win32
