/*
 * Reads memory figures from /proc, swaps the machine's level word for a scope, keeps a scratch
 * folder named after the process id, and picks sizes from an environment variable. LevelWordFor
 * and ScratchFolder act in the constructor and undo it in the destructor, so nested LevelWordFor
 * objects must end in reverse order for the first word to come back.
 */
#include "support/bench_process.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/level_word.h"
#include "platform/process.h"

namespace bench {
namespace {

namespace fs = std::filesystem;

std::uint64_t StatusKiB(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    // The colon keeps a key from matching a longer key that begins with it.
    const std::string prefix = std::string(key) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) != 0) continue;
        // From "VmRSS:     2048 kB" the stream skips the padding, reads 2048 and leaves the unit;
        // the callers turn that into 2097152 bytes.
        std::istringstream fields(line.substr(prefix.size()));
        std::uint64_t kib = 0;
        fields >> kib;
        return kib;
    }
    return 0;
}

}  // namespace

LevelWordFor::LevelWordFor(std::uint32_t word) {
    m_had = platform::ReadLevelWord(&m_previous);
    m_ok = platform::WriteLevelWord(word);
}

LevelWordFor::~LevelWordFor() {
    platform::WriteLevelWord(m_had ? m_previous : 0);
}

ScratchFolder::ScratchFolder(const std::string& tag) {
    std::error_code ignored;
    m_path = (fs::temp_directory_path(ignored) /
              ("cmpexa-bench-" + tag + "-" + std::to_string(platform::CurrentProcessId())))
                 .string();
    // Clears what an earlier process with the same id may have left behind.
    fs::remove_all(m_path, ignored);
    fs::create_directories(m_path, ignored);
}

ScratchFolder::~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
}

void ScratchFolder::Empty() const {
    std::error_code ignored;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(m_path, ignored)) {
        if (entry.is_regular_file(ignored)) fs::remove(entry.path(), ignored);
    }
}

std::uint64_t CurrentRssBytes() {
    return StatusKiB("VmRSS") * 1024u;
}
std::uint64_t PeakRssBytes() {
    return StatusKiB("VmHWM") * 1024u;
}

bool QuickRun() {
    const char* quick = std::getenv("CMPEXA_BENCH_QUICK");
    return quick != nullptr && *quick != '\0' && std::string(quick) != "0";
}

std::size_t Scaled(std::size_t full, std::size_t quick) {
    return QuickRun() ? quick : full;
}

bool ResetPeakRss() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

}  // namespace bench
