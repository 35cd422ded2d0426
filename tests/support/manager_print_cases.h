// A table of command messages for the command manager's printed line: every
// byte value in text and binary arguments, line ends around the 64-byte scan
// blocks, IP-list bodies, quotes and backslashes, UTF-16 surrogates in the
// header texts; each in memory form and, through a body file, in file form.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

struct ManagerPrintCase {
    std::string name;        // unique, no blanks
    std::u16string command;  // header texts as UTF-16 units, zero unit added
    std::u16string identity;
    std::uint32_t version = 1;
    std::uint32_t flags = 0;  // of the body (file form: the pipe message carries 2)
    std::uint32_t result = 0;
    std::vector<std::string> elements;  // the argument elements' data, as sent
    bool spilled = false;               // the pipe names a body file that holds the message
    std::u16string unfollowedPath;      // file form naming this path, no body file made
};

std::vector<ManagerPrintCase> ManagerPrintCases();

// The complete message of a case (for a spilled case: the body file's bytes).
std::string CaseMessage(const ManagerPrintCase& c);
// What travels on the pipe: CaseMessage, or for a spilled or unfollowed case
// the header with the body-in-file flag and one path element naming pathUtf16.
std::string CasePipeMessage(const ManagerPrintCase& c, const std::u16string& bodyPath);

}  // namespace testing_support
