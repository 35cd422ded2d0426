// Entry point shared by the command tools: main on POSIX, wmain on Windows
// (the tools link with -municode there), both handing the arguments on as
// UTF-8 so that the tools themselves stay free of platform code.
#pragma once

#include <string>
#include <vector>

// Defined by each tool that uses this entry. args[0] is the program name.
int CmdToolMain(const std::vector<std::string>& args);
