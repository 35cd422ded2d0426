/*
 * Keeps the spill-folder setting in an environment variable: the constructor saves the old value
 * as wide text before Put changes it, and the destructor passes that to Put, where no value means
 * unset.
 */
#include <stdlib.h>  // setenv, unsetenv

#include <cstdlib>

#include "platform/utf16.h"
#include "support/spill_setting.h"

namespace testing_support {
namespace {
constexpr const char* kVariable = "CMPEXA_LOCAL_PATH";

void Put(const std::optional<std::wstring>& value) {
    if (value) {
        setenv(kVariable, platform::ToUtf8(*value).c_str(), 1);
    } else {
        unsetenv(kVariable);
    }
}
}  // namespace

ScopedLocalPathSetting::ScopedLocalPathSetting(const std::optional<std::wstring>& folder) {
    if (const char* value = std::getenv(kVariable)) m_previous = platform::FromUtf8(value);
    Put(folder);
}

ScopedLocalPathSetting::~ScopedLocalPathSetting() {
    Put(m_previous);
}

}  // namespace testing_support
