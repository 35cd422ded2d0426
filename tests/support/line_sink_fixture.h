// Lines that show whether they came out whole, and a fixture with a scratch
// file, for the line sink's tests.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/text_lines.h"

namespace testing_support {

// A line that says who wrote it and how long it is, so that a piece of
// another line inside it shows.
inline std::string LineOf(int thread, int i, std::size_t length) {
    std::string line =
        "t" + std::to_string(thread) + "i" + std::to_string(i) + "n" + std::to_string(length) + ":";
    line.append(length, static_cast<char>('a' + (thread + i) % 26));
    return line;
}

inline bool IsWhole(const std::string& line) {
    const std::size_t n = line.find('n');
    const std::size_t colon = line.find(':');
    if (n == std::string::npos || colon == std::string::npos || colon < n) return false;
    const std::size_t length = std::stoul(line.substr(n + 1, colon - n - 1));
    if (line.size() - colon - 1 != length) return false;
    return line.find_first_not_of(line.back(), colon + 1) == std::string::npos;
}

// A scratch file for the sink, removed afterwards with its moved-away copies.
class LineSinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_path = MakeTempFilePath();
        ASSERT_FALSE(m_path.empty());
    }
    void TearDown() override {
        RemoveFile(m_path);
        RemoveFile(m_path + ".old");
        for (int r = 0; r < 8; ++r) RemoveFile(m_path + "." + std::to_string(r));
    }
    std::string m_path;
};

}  // namespace testing_support
