// Helpers for tests that check the log lines of the command path: a level
// word that lets everything through for the life of a scope, and a fence that
// makes sure every earlier line has reached the capture.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/cmdtest_ordered_logs.h"
#include "support/log_capture.h"

namespace testing_support {

// Sets the machine-wide level word to 0 (every level passes) and puts the
// previous word back afterwards.
class ScopedLevelWordOpen {
  public:
    ScopedLevelWordOpen();
    ~ScopedLevelWordOpen();
    ScopedLevelWordOpen(const ScopedLevelWordOpen&) = delete;
    ScopedLevelWordOpen& operator=(const ScopedLevelWordOpen&) = delete;

  private:
    bool m_had = false;
    std::uint32_t m_previous = 0;
};

// Logs a marker line and waits for it: the lines this thread logged before
// the call have then arrived. False on time-out.
bool FenceLogs(const OrderedLogCapture& logs,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The decoded lines whose source file contains sourcePart, in arrival order.
std::vector<LogLine> LinesFromSource(const OrderedLogCapture& logs, const std::wstring& sourcePart);

// The message part of a line's text, after the "[][<exe>]" prefix; the whole
// text when it lacks that prefix.
std::wstring MessageOf(const LogLine& line);

// Removes a folder and everything in it, also files whose access list keeps
// their owner from deleting them (spill files under Wine). Never throws.
void RemoveFolderTree(const std::filesystem::path& folder);

}  // namespace testing_support
