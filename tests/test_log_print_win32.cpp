// The host executable's name on Windows: the ANSI path's part after the last
// backslash, where in a double-byte code page a character whose second byte
// is 0x5C holds no separator.
#include <gtest/gtest.h>

#include <windows.h>

#include <ostream>
#include <string>

#include "platform/win32/process_win32.h"

namespace {

struct NameCase {
    const char* label;
    const char* path;
    UINT codePage;
    const char* name;
};

// 0x95 0x5C is one character in code page 932; in 1252 it is two, the second
// a backslash.
const NameCase kNameCases[] = {
    {"plain", "C:\\Program Files\\X\\svc.exe", 1252, "svc.exe"},
    {"no folder", "svc.exe", 1252, "svc.exe"},
    {"ends in a backslash", "C:\\dir\\", 1252, ""},
    {"single-byte page splits at 0x5C", "C:\\dir\\\x95\x5C.exe", 1252, ".exe"},
    {"double-byte name ending in 0x5C", "C:\\dir\\\x95\x5C.exe", 932, "\x95\x5C.exe"},
    {"double-byte folder ending in 0x5C", "C:\\\x95\x5C\\svc.exe", 932, "svc.exe"},
    {"double-byte name whole", "C:\\dir\\\x95\x5C", 932, "\x95\x5C"},
    {"cut after a lead byte", "C:\\dir\\a\x95", 932, "a\x95"},
};

void PrintTo(const NameCase& c, std::ostream* os) {
    *os << c.label;
}

class AnsiFileName : public testing::TestWithParam<NameCase> {};

TEST_P(AnsiFileName, IsThePartAfterTheLastSeparator) {
    const NameCase& c = GetParam();
    if (!IsValidCodePage(c.codePage))
        GTEST_SKIP() << "code page " << c.codePage << " not installed";
    EXPECT_EQ(std::string(platform::win32::AnsiFileNamePart(c.path, c.codePage)), c.name);
}

INSTANTIATE_TEST_SUITE_P(Paths, AnsiFileName, testing::ValuesIn(kNameCases),
                         [](const testing::TestParamInfo<NameCase>& info) {
                             std::string name;
                             for (const char* p = info.param.label; *p != '\0'; ++p) {
                                 name += (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') ||
                                                 (*p >= '0' && *p <= '9')
                                             ? *p
                                             : '_';
                             }
                             return name;
                         });

}  // namespace
