/*
 * Saves the variable's old value at construction and writes it back, or unsets the variable, at
 * destruction.
 */
#include <stdlib.h>  // setenv, unsetenv, getenv

#include "support/scoped_env.h"

namespace testing_support {

ScopedEnvironmentVariable::ScopedEnvironmentVariable(const std::string& name,
                                                     const std::string& value)
    : m_name(name) {
    // The old text is copied before setenv runs, since setenv may invalidate what getenv returned.
    if (const char* old = getenv(name.c_str())) m_previous = old;
    setenv(name.c_str(), value.c_str(), 1);
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable() {
    if (m_previous) {
        setenv(m_name.c_str(), m_previous->c_str(), 1);
    } else {
        unsetenv(m_name.c_str());
    }
}

}  // namespace testing_support
