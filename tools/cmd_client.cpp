// cmpexa-cmd: calls one of the module's four exports from the command line.
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "CmdAPI/libCmdAPIConsoleV2/cmdao2_OutputCmd.h"
#include "NIVRA/libCmdApiPexa/cmpexa_OutputCmd.h"
#include "cmpexa_api.h"
#include "common/argument_file.h"
#include "common/cmdtool_entry.h"
#include "common/tool_cli.h"
#include "platform/handle.h"
#include "platform/utf16.h"

namespace {

// Turns one command line into one call of an export and maps the outcome to an exit code.
// CmdToolMain parses the options, finds the command in kCommands, checks the operand count against
// that row and only then resolves the arguments, which may read files or standard input. Call
// picks the export by name; if it reports failure, the platform's last error is fetched straight
// away and worded together with the pipe's name. Usage and input errors end the run before
// anything is sent.
constexpr const char* kProgram = "cmpexa-cmd";
constexpr const wchar_t* kPexaPipe = kPexaCommandPipeName;
constexpr const wchar_t* kConsolePipe = kConsoleCommandPipeName;

constexpr const char* kUsage =
    "usage: cmpexa-cmd [--] COMMAND [ARGUMENTS]\n"
    "       cmpexa-cmd -h|--help|--version\n"
    "\n"
    "Calls one export of libCmdApiPexaDll and exits with 0 when it returned 1\n"
    "(the whole message was written to the command manager's pipe), 1 when it\n"
    "returned 0 (the reason is printed), 2 on a usage or input error.\n"
    "\n"
    "Commands:\n"
    "  put-black-list A B     cmpexaApi_putBlackList(A, B): sends a block "
    "list\n"
    "                         (CMPEXAV2_PUT_BLACK_LIST) to\n"
    "                         Global\\PexaModuleCommandManager\n"
    "  put-ti-black-list A B  cmpexaApi_putTiBlackList(A, B): sends a threat-\n"
    "                         intelligence block list "
    "(CMPEXAV2_PUT_TI_BLACK_LIST)\n"
    "                         to the same pipe\n"
    "  purge-black-list       cmpexaApi_purgeBlackList(): asks for the block "
    "list\n"
    "                         to be purged (CMPEXAV2_PURGE_BLACK_LIST), same "
    "pipe\n"
    "  request-cert-renew     cmpexaApi_requestCertRenew(): asks for a "
    "certificate\n"
    "                         renewal (CMDHOV2_XDR_RENEW_CERT) on\n"
    "                         Corvane Quarle Command Handler Manager\n"
    "\n"
    "A and B are passed as 8-bit strings, byte for byte (on Windows the "
    "command\n"
    "line is passed as UTF-8). @FILE reads the argument from FILE, whole and\n"
    "unchanged (a zero byte in it ends the string, as for any C string); FILE\n"
    "must be a regular file, and @- reads standard input instead; a\n"
    "message past 2 MiB then travels through a spill file. @@TEXT passes "
    "@TEXT.\n"
    "An argument that starts with '-' goes after --.\n"
    "\n"
    "  -h, --help   this text\n"
    "  --version    the program's version\n"
    "\n"
    "Example:\n"
    "  cmpexa-cmd put-black-list 10.0.0.1 @big-list.txt\n";

// The argument as the export will see it: inline text, or a file's bytes.
// False with *problem set when the file cannot be read.
bool ResolveArgument(const std::string& arg, std::string& out, std::string* problem) {
    // The doubled sign is tested first, since it would otherwise be taken for a file name: "@@x"
    // becomes the text "@x", while "@x" reads the file x.
    if (arg.size() >= 2 && arg[0] == '@' && arg[1] == '@') {
        out = arg.substr(1);
        return true;
    }
    // The empty test comes before arg[0]; an empty argument is legitimate and is passed on as an
    // empty string.
    if (arg.empty() || arg[0] != '@') {
        out = arg;
        return true;
    }
    // Only the sign is removed, so "@-" reaches the reader as "-".
    return tools::ReadArgumentFile(arg.substr(1), &out, problem);
}

// A row of the command table. The argument count leaves out the command word; the pipe serves only
// to name the destination in a failure message, as the exports are not given it.
struct Command {
    const char* name;
    std::size_t arguments;
    const wchar_t* pipe;  // the short name
};

constexpr Command kCommands[] = {
    {"put-black-list", 2, kPexaPipe},
    {"put-ti-black-list", 2, kPexaPipe},
    {"purge-black-list", 0, kPexaPipe},
    {"request-cert-renew", 0, kConsolePipe},
};

// Returns the export's own result, nonzero for sent. The strings outlive the call, so the pointers
// handed over stay valid during it; the commands without arguments ignore them.
int Call(const std::string& command, const std::string& first, const std::string& second) {
    if (command == "put-black-list") return cmpexaApi_putBlackList(first.c_str(), second.c_str());
    if (command == "put-ti-black-list") {
        return cmpexaApi_putTiBlackList(first.c_str(), second.c_str());
    }
    if (command == "purge-black-list") return cmpexaApi_purgeBlackList();
    // Every name not matched above lands here. A row added to kCommands therefore needs its own
    // branch, or it would ask for a certificate renewal.
    return cmpexaApi_requestCertRenew();
}

}  // namespace

int CmdToolMain(const std::vector<std::string>& args) {
    tools::ParsedArgs parsed;
    std::string error;
    if (!tools::ParseArgs(args, {}, &parsed, &error)) return tools::UsageError(kProgram, error);
    // Help and version are answered before the operands are looked at, so they work without a
    // command.
    if (tools::AnswerHelpOrVersion(parsed, kProgram, kUsage)) return tools::kExitDone;
    const std::vector<std::string>& operands = parsed.operands;
    if (operands.empty()) return tools::UsageError(kProgram, "no command given");
    const Command* command = nullptr;
    for (const Command& c : kCommands) {
        if (operands[0] == c.name) command = &c;
    }
    if (command == nullptr) {
        return tools::UsageError(kProgram, "unknown command '" + operands[0] + "'");
    }
    // The command word is an operand too: put-black-list needs three operands, purge-black-list
    // exactly one.
    if (operands.size() != command->arguments + 1) {
        return tools::UsageError(
            kProgram, std::string(command->name) + " takes " + std::to_string(command->arguments) +
                          " arguments, not " + std::to_string(operands.size() - 1));
    }

    std::string first;
    std::string second;
    std::string problem;
    // Refused before either argument is read, because the first read would use up standard input
    // and leave nothing for the second.
    if (command->arguments == 2 && operands[1] == "@-" && operands[2] == "@-") {
        tools::Complain(kProgram, "standard input (@-) can be read for one argument only");
        return tools::kExitUsage;
    }
    // The count test keeps operands[1] and operands[2] in range. Evaluation stops at the first
    // argument that fails, so problem holds that one's reason.
    if (command->arguments == 2 && (!ResolveArgument(operands[1], first, &problem) ||
                                    !ResolveArgument(operands[2], second, &problem))) {
        tools::Complain(kProgram, problem);
        return tools::kExitUsage;
    }
    const int sent = Call(command->name, first, second);
    // The export leaves the cause of a failure for us; read it before anything else runs.
    const std::uint32_t cause = sent ? 0 : platform::LastError();
    if (sent) {
        tools::Complain(kProgram, std::string(command->name) + " sent");
        return tools::kExitDone;
    }
    // The stored name is the short one, so the local pipe prefix is put in front to show the full
    // path.
    tools::Complain(
        kProgram,
        std::string(command->name) + " not sent: " +
            tools::PipeFailureSentence(
                cause,
                "\\\\.\\pipe\\" + platform::ToUtf8(command->pipe, std::wcslen(command->pipe)),
                "command manager"));
    return tools::kExitNotDone;
}
