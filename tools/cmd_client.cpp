// cmpexa-cmd: calls one of the module's four exports from the command line.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "cmpexa_api.h"
#include "common/cmdtool_entry.h"
#include "platform/env.h"
#include "platform/utf16.h"

namespace {

constexpr const char* kUsage =
    "usage: cmpexa-cmd COMMAND [ARGUMENTS]\n"
    "\n"
    "Calls one export of libCmdApiPexaDll and exits with 0 when it returned 1\n"
    "(the whole message was written to the command manager's pipe), 1 "
    "otherwise.\n"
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
    "unchanged (a zero byte in it ends the string, as for any C string); a\n"
    "message past 2 MiB then travels through a spill file. @@TEXT passes "
    "@TEXT.\n"
    "\n"
    "Example:\n"
    "  cmpexa-cmd put-black-list 10.0.0.1 @big-list.txt\n";

// The argument as the export will see it: inline text, or a file's bytes.
bool ResolveArgument(const std::string& arg, std::string& out) {
    if (arg.size() >= 2 && arg[0] == '@' && arg[1] == '@') {
        out = arg.substr(1);
        return true;
    }
    if (arg.empty() || arg[0] != '@') {
        out = arg;
        return true;
    }
    const std::wstring path = platform::FromUtf8(arg.substr(1));
    std::unique_ptr<std::fstream> file =
        platform::OpenFileStreamAt(path.c_str(), std::ios::in | std::ios::binary);
    if (!file || !file->is_open()) {
        std::fprintf(stderr, "cmpexa-cmd: cannot open %s\n", arg.c_str() + 1);
        return false;
    }
    out.assign(std::istreambuf_iterator<char>(*file), std::istreambuf_iterator<char>());
    if (file->bad()) {
        std::fprintf(stderr, "cmpexa-cmd: cannot read %s\n", arg.c_str() + 1);
        return false;
    }
    return true;
}

int Usage() {
    std::fputs("cmpexa-cmd: bad arguments (see --help)\n", stderr);
    return 1;
}

}  // namespace

int CmdToolMain(const std::vector<std::string>& args) {
    if (args.size() >= 2 && (args[1] == "--help" || args[1] == "-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (args.size() < 2) return Usage();
    const std::string& command = args[1];

    bool sent = false;
    if (command == "put-black-list" || command == "put-ti-black-list") {
        if (args.size() != 4) return Usage();
        std::string first;
        std::string second;
        if (!ResolveArgument(args[2], first) || !ResolveArgument(args[3], second)) return 1;
        sent = command == "put-black-list"
                   ? cmpexaApi_putBlackList(first.c_str(), second.c_str())
                   : cmpexaApi_putTiBlackList(first.c_str(), second.c_str());
    } else if (command == "purge-black-list" && args.size() == 2) {
        sent = cmpexaApi_purgeBlackList();
    } else if (command == "request-cert-renew" && args.size() == 2) {
        sent = cmpexaApi_requestCertRenew();
    } else {
        return Usage();
    }
    std::fprintf(stderr, "cmpexa-cmd: %s %s\n", command.c_str(), sent ? "sent" : "NOT sent");
    return sent ? 0 : 1;
}
