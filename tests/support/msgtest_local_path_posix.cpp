/*
 * Overrides an environment variable for a scope; a variable that was unset before is removed
 * again, not left empty.
 */
#include <stdlib.h>  // setenv, unsetenv

#include <cstdlib>

#include "platform/utf16.h"
#include "support/msgtest_local_path.h"

namespace msgtest {

namespace {
constexpr const char* kVariable = "CMPEXA_LOCAL_PATH";
}

ScopedLocalPath::ScopedLocalPath(const std::wstring& folder) {
    // Converted into an own string first, because setenv may invalidate the pointer from getenv.
    if (const char* value = std::getenv(kVariable)) m_previous = platform::FromUtf8(value);
    setenv(kVariable, platform::ToUtf8(folder).c_str(), 1);
}

ScopedLocalPath::~ScopedLocalPath() {
    if (m_previous) {
        setenv(kVariable, platform::ToUtf8(*m_previous).c_str(), 1);
    } else {
        unsetenv(kVariable);
    }
}

}  // namespace msgtest
