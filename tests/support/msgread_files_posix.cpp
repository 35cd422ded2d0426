#include <string>

#include <unistd.h>

#include "support/msgread_files.h"

namespace msgread {

platform::SenderIdentity OtherUser() {
    const uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
    return platform::SenderIdentity(std::to_string(other));
}

}  // namespace msgread
