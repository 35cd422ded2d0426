// cmpexa-msg-compare: compares the messages that command managers saved with
// --save, apart from the identity's numbers and a body file's path.
#include "common/msg_compare.h"

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/cmdtool_entry.h"

namespace {

constexpr const char* kUsage =
    "usage: cmpexa-msg-compare DIR_A DIR_B\n"
    "       cmpexa-msg-compare --check REFERENCE DIR\n"
    "       cmpexa-msg-compare --digest DIR\n"
    "\n"
    "Compares the messages saved by cmpexa-cmd-manager --save: per command, the\n"
    "pipe message (.msg) and, for a message in file form, its body file (.body).\n"
    "Before comparing, the identity's tick count, process id and thread id\n"
    "become <tick>_<pid>_<tid> and a body file's path <body file>; every other\n"
    "byte must be equal. Prints one line per command, TAB-separated:\n"
    "  COMMAND  same|DIFFERENT|missing  what was compared\n"
    "and exits 0 when every command is the same on both sides.\n"
    "\n"
    "  --check REFERENCE DIR  compares DIR with a reference made by --digest\n"
    "  --digest DIR           prints one line per saved file: command, kind,\n"
    "                         masked size, SHA-256 of the masked bytes, and the\n"
    "                         masked bytes in hex when they are at most 2048\n";

using Digests = std::vector<tools::SavedDigest>;
using ByCommand = std::map<std::string, std::map<std::string, tools::SavedDigest>>;

ByCommand Group(const Digests& digests) {
    ByCommand out;
    for (const tools::SavedDigest& d : digests) out[d.command][d.kind] = d;
    return out;
}

std::string WhatCompared(const std::map<std::string, tools::SavedDigest>& kinds) {
    const auto msg = kinds.find("msg");
    const auto body = kinds.find("body");
    std::string what;
    if (msg != kinds.end()) {
        what = "pipe message, " + std::to_string(msg->second.size) + " bytes";
        if (body != kinds.end()) what += " (path masked)";
    }
    if (body != kinds.end()) {
        if (!what.empty()) what += " + ";
        what += "body file, " + std::to_string(body->second.size) + " bytes";
    }
    return what;
}

// One line per command found on either side; true when all are the same.
bool Report(const Digests& a, const Digests& b) {
    const ByCommand left = Group(a);
    const ByCommand right = Group(b);
    std::map<std::string, int> commands;
    for (const auto& [c, _] : left) commands[c] = 0;
    for (const auto& [c, _] : right) commands[c] = 0;
    bool allSame = true;
    for (const auto& [command, _] : commands) {
        const auto l = left.find(command);
        const auto r = right.find(command);
        const char* verdict = "same";
        std::string what;
        if (l == left.end() || r == right.end()) {
            verdict = "missing";
            what = l == left.end() ? "not saved on the first side" : "not saved on the second side";
        } else {
            if (l->second != r->second) verdict = "DIFFERENT";
            what = WhatCompared(l->second);
            if (l->second != r->second) what += " vs " + WhatCompared(r->second);
        }
        if (std::string(verdict) != "same") allSame = false;
        std::printf("%s\t%s\t%s\n", command.c_str(), verdict, what.c_str());
    }
    return allSame && !commands.empty();
}

bool Digest(const std::string& dir, Digests* out) {
    std::string why;
    if (tools::DigestSavedFolder(dir, out, &why)) return true;
    std::fprintf(stderr, "cmpexa-msg-compare: %s\n", why.c_str());
    return false;
}

}  // namespace

int CmdToolMain(const std::vector<std::string>& args) {
    if (args.size() == 2 && (args[1] == "--help" || args[1] == "-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    Digests a;
    Digests b;
    if (args.size() == 3 && args[1] == "--digest") {
        if (!Digest(args[2], &a)) return 2;
        for (const tools::SavedDigest& d : a) std::printf("%s\n", tools::FormatDigest(d).c_str());
        return 0;
    }
    if (args.size() == 4 && args[1] == "--check") {
        std::string why;
        if (!tools::ReadDigestFile(args[2], &a, &why)) {
            std::fprintf(stderr, "cmpexa-msg-compare: %s\n", why.c_str());
            return 2;
        }
        if (!Digest(args[3], &b)) return 2;
        return Report(a, b) ? 0 : 1;
    }
    if (args.size() == 3 && args[1].rfind("--", 0) != 0) {
        if (!Digest(args[1], &a) || !Digest(args[2], &b)) return 2;
        return Report(a, b) ? 0 : 1;
    }
    std::fputs("cmpexa-msg-compare: bad arguments (see --help)\n", stderr);
    return 2;
}
