/*
 * Supports tests that read captured log lines: opening the level word for a scope, waiting for
 * earlier lines to arrive, and picking out lines and their message text. It also clears away
 * folders that resist deletion.
 */
#include "support/cmdtest_logs.h"

#include <atomic>

#include "liblogclient/logcl_LogPrint.h"
#include "platform/level_word.h"

namespace testing_support {

ScopedLevelWordOpen::ScopedLevelWordOpen() {
    m_had = platform::ReadLevelWord(&m_previous);
    platform::WriteLevelWord(0);
}

// Without a previous word to restore, 0 is left in place.
ScopedLevelWordOpen::~ScopedLevelWordOpen() {
    platform::WriteLevelWord(m_had ? m_previous : 0);
}

bool FenceLogs(const OrderedLogCapture& logs, std::chrono::milliseconds timeout) {
    static std::atomic<int> counter{0};
    // The counter keeps a fence from being satisfied by an older marker, and the closing dashes
    // keep number 1 from matching 12.
    const std::wstring marker = L"--log fence " + std::to_wstring(++counter) + L"--";
    LogPrint(kLogDebug, L"fence", 1, L"%s", marker.c_str());
    return logs.WaitForText(marker, timeout);
}

std::vector<LogLine> LinesFromSource(const OrderedLogCapture& logs,
                                     const std::wstring& sourcePart) {
    std::vector<LogLine> out;
    for (const LogLine& line : logs.Lines()) {
        if (line.decoded && line.sourceFile.find(sourcePart) != std::wstring::npos) {
            out.push_back(line);
        }
    }
    return out;
}

std::wstring MessageOf(const LogLine& line) {
    if (line.text.rfind(L"[][", 0) != 0) return line.text;
    // The search starts after "[][", past the first bracket pair: "[][a.exe]hi" gives "hi".
    const std::size_t close = line.text.find(L']', 3);
    return close == std::wstring::npos ? line.text : line.text.substr(close + 1);
}

void RemoveFolderTree(const std::filesystem::path& folder) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // A separate error code, so that one entry refusing the change does not end the walk.
        std::error_code ignored;
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
    }
    std::filesystem::remove_all(folder, ec);
}

}  // namespace testing_support
