/*
 * Reads the old value from the process environment, then writes each change through Set to both
 * copies of the environment, so getenv and child processes agree.
 */
#include <windows.h>

#include <stdlib.h>  // _putenv_s

#include <vector>

#include "support/scoped_env.h"

namespace testing_support {
namespace {

// Both the C runtime's copy and the process environment that CreateProcess
// hands on.
void Set(const std::string& name, const char* value) {
    // An empty string makes _putenv_s remove the variable.
    _putenv_s(name.c_str(), value != nullptr ? value : "");
    ::SetEnvironmentVariableA(name.c_str(), value);
}

}  // namespace

ScopedEnvironmentVariable::ScopedEnvironmentVariable(const std::string& name,
                                                     const std::string& value)
    : m_name(name) {
    std::vector<char> old(32768);
    const DWORD n =
        ::GetEnvironmentVariableA(name.c_str(), old.data(), static_cast<DWORD>(old.size()));
    // On success n leaves out the terminator; a value too long for the buffer gives a larger n.
    if (n > 0 && n < old.size()) m_previous = std::string(old.data(), n);
    Set(name, value.c_str());
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable() {
    Set(m_name, m_previous ? m_previous->c_str() : nullptr);
}

}  // namespace testing_support
