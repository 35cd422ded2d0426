#include "common/cmdtool_entry.h"

#include <cwchar>

#include "platform/utf16.h"

// POSIX: the arguments' bytes as the shell gave them.
int main(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    return CmdToolMain(args);
}

// Windows (-municode): the wide command line, as UTF-8.
extern "C" int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.push_back(platform::ToUtf8(argv[i], std::wcslen(argv[i])));
    return CmdToolMain(args);
}
