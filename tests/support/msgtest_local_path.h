// Points the spill-folder setting at a folder for the life of a scope and
// puts the previous setting back afterwards (environment variable on POSIX,
// registry value in the 32-bit view on Windows).
#pragma once

#include <optional>
#include <string>

namespace msgtest {

class ScopedLocalPath {
  public:
    explicit ScopedLocalPath(const std::wstring& folder);
    ~ScopedLocalPath();
    ScopedLocalPath(const ScopedLocalPath&) = delete;
    ScopedLocalPath& operator=(const ScopedLocalPath&) = delete;

  private:
    std::optional<std::wstring> m_previous;
};

}  // namespace msgtest
