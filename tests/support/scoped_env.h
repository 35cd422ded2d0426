// Sets an environment variable for the life of a scope (child processes
// started meanwhile inherit it), and puts the previous value back.
#pragma once

#include <optional>
#include <string>

namespace testing_support {

class ScopedEnvironmentVariable {
  public:
    ScopedEnvironmentVariable(const std::string& name, const std::string& value);
    ~ScopedEnvironmentVariable();
    ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
    ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

  private:
    std::string m_name;
    std::optional<std::string> m_previous;
};

}  // namespace testing_support
