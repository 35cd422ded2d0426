/*
 * Makes and removes the scratch folders of tests and finds or deletes the spill files in them.
 * Deletion goes through MakeRemovable first, because a file may have lost the rights it takes to
 * remove it. File system errors there are collected in an error_code and dropped, so clean-up does
 * not throw from a destructor on their account.
 */
#include "support/spill_setting.h"

#include <atomic>
#include <cctype>
#include <random>
#include <string>
#include <system_error>

namespace testing_support {

ScratchDir::ScratchDir() {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    const auto base = std::filesystem::temp_directory_path();
    for (;;) {
        const std::string name =
            "cmpexa-test-" + std::to_string(random()) + "-" + std::to_string(counter.fetch_add(1));
        std::error_code error;
        // create_directory returns false when the name is already taken, so a folder left by
        // another run is not adopted and the loop draws a new name.
        if (std::filesystem::create_directory(base / name, error)) {
            m_path = base / name;
            return;
        }
    }
}

ScratchDir::~ScratchDir() {
    std::error_code error;
    MakeRemovable(m_path);
    std::filesystem::remove_all(m_path, error);
}

void MakeRemovable(const std::filesystem::path& path) {
    std::error_code error;
    const auto writable = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
    std::filesystem::permissions(path, writable, std::filesystem::perm_options::add, error);
    if (!std::filesystem::is_directory(path, error)) return;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path, error)) {
        std::filesystem::permissions(entry.path(), writable, std::filesystem::perm_options::add,
                                     error);
    }
}

bool RemoveSpillFile(const std::filesystem::path& path) {
    std::error_code error;
    MakeRemovable(path);
    return std::filesystem::remove(path, error);
}

std::vector<std::filesystem::path> SpillFilesIn(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        std::string name = entry.path().filename().string();
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Seven is three for the prefix plus four for the suffix, so the two cannot overlap;
        // "mst.tmp" just passes.
        if (name.size() >= 7 && name.compare(0, 3, "mst") == 0 &&
            name.compare(name.size() - 4, 4, ".tmp") == 0) {
            files.push_back(entry.path());
        }
    }
    return files;
}

}  // namespace testing_support
