// The lines of a program's output or a file, without their line ends (a
// Windows text-mode "\r\n" included).
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace testing_support {

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

}  // namespace testing_support
