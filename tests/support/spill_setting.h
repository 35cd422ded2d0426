// Spill-folder set-up for tests: a private scratch folder, and the spill-folder
// setting (environment variable on POSIX, registry value in the 32-bit view on
// Windows) set or removed for the life of a scope.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// A fresh empty folder under the system temporary folder, removed with all
// it holds on destruction.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& Path() const { return m_path; }
    std::wstring WPath() const { return m_path.wstring(); }

  private:
    std::filesystem::path m_path;
};

// Sets the spill-folder setting to folder, or removes it when folder is
// empty; the previous setting comes back on destruction.
class ScopedLocalPathSetting {
  public:
    explicit ScopedLocalPathSetting(const std::optional<std::wstring>& folder);
    ~ScopedLocalPathSetting();
    ScopedLocalPathSetting(const ScopedLocalPathSetting&) = delete;
    ScopedLocalPathSetting& operator=(const ScopedLocalPathSetting&) = delete;

  private:
    std::optional<std::wstring> m_previous;
};

// Gives the owner read and write rights on path and, for a folder, on all it
// holds: a file that got the spill access list is read-only under Wine.
void MakeRemovable(const std::filesystem::path& path);
// Removes a file that may carry the spill access list; true when it is gone.
bool RemoveSpillFile(const std::filesystem::path& path);

// Files in folder whose name starts with "mst" and ends with ".tmp" (any
// case): the spill files made there.
std::vector<std::filesystem::path> SpillFilesIn(const std::filesystem::path& folder);

}  // namespace testing_support
