// cmpexa-msg-compare: compares the messages that command managers saved with
// --save, apart from the identity's numbers and a body file's path.
#include "common/msg_compare.h"

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/cmdtool_entry.h"
#include "common/tool_cli.h"

namespace {

constexpr const char* kProgram = "cmpexa-msg-compare";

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
    "                         masked bytes in hex when they are at most 2048\n"
    "  -h, --help             this text\n"
    "  --version              the program's version\n";

using Digests = std::vector<tools::SavedDigest>;
using ByCommand = std::map<std::string, std::map<std::string, tools::SavedDigest>>;

// Indexes the digests by command and then by kind, so the order in which they were read does not
// affect the comparison. If a command and kind pair occurs twice, the later entry replaces the
// earlier one.
ByCommand Group(const Digests& digests) {
    ByCommand out;
    for (const tools::SavedDigest& d : digests) out[d.command][d.kind] = d;
    return out;
}

// Builds the description column from the sizes in the digests. With a 120-byte msg and a 300-byte
// body it gives "pipe message, 120 bytes (path masked) + body file, 300 bytes". A kind other than
// these two adds no text here, though it still counts in Report's verdict.
std::string WhatCompared(const std::map<std::string, tools::SavedDigest>& kinds) {
    const auto msg = kinds.find("msg");
    const auto body = kinds.find("body");
    std::string what;
    if (msg != kinds.end()) {
        what = "pipe message, " + std::to_string(msg->second.size) + " bytes";
        if (body != kinds.end()) what += " (path masked)";
    }
    if (body != kinds.end()) {
        // A body without a msg must not start with the separator.
        if (!what.empty()) what += " + ";
        what += "body file, " + std::to_string(body->second.size) + " bytes";
    }
    return what;
}

// One line per command found on either side; true when all are the same.
bool Report(const Digests& a, const Digests& b) {
    const ByCommand left = Group(a);
    const ByCommand right = Group(b);
    // The keys form the union of both sides in sorted order, so a command saved on one side still
    // gets its line; the int values carry nothing.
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
            // Compares the whole kind maps, so a kind present on one side alone also counts as a
            // difference: msg against msg plus body is DIFFERENT even when the two msg entries
            // match.
            if (l->second != r->second) verdict = "DIFFERENT";
            what = WhatCompared(l->second);
            if (l->second != r->second) what += " vs " + WhatCompared(r->second);
        }
        // The conversion to std::string makes this compare the text; two const char pointers would
        // be compared by address.
        if (std::string(verdict) != "same") allSame = false;
        std::printf("%s\t%s\t%s\n", command.c_str(), verdict, what.c_str());
    }
    // With no commands on either side nothing was compared, so the result is false rather than a
    // vacuous success.
    return allSame && !commands.empty();
}

// Prints the reason itself when the folder can't be digested, so callers just return an exit code.
bool Digest(const std::string& dir, Digests* out) {
    std::string why;
    if (tools::DigestSavedFolder(dir, out, &why)) return true;
    tools::Complain(kProgram, why);
    return false;
}

}  // namespace

// Picks the mode from the exact number of options and operands. Input that can't be read ends with
// kExitUsage, while a finished comparison that found a difference or a missing command ends with
// kExitNotDone, so scripts can tell the two apart.
int CmdToolMain(const std::vector<std::string>& args) {
    tools::ParsedArgs parsed;
    std::string error;
    if (!tools::ParseArgs(args, {{"check", true}, {"digest", true}}, &parsed, &error)) {
        return tools::UsageError(kProgram, error);
    }
    // Must come before the mode checks, since a lone --help matches none of them and would end as
    // a usage error.
    if (tools::AnswerHelpOrVersion(parsed, kProgram, kUsage)) return tools::kExitDone;
    const std::vector<std::string>& operands = parsed.operands;
    Digests a;
    Digests b;
    // Requiring exactly one option means --digest together with --check, or with a stray operand,
    // falls through to the usage error at the end.
    if (parsed.options.size() == 1 && parsed.options[0].name == "digest" && operands.empty()) {
        if (!Digest(parsed.options[0].value, &a)) return tools::kExitUsage;
        for (const tools::SavedDigest& d : a) std::printf("%s\n", tools::FormatDigest(d).c_str());
        return tools::kExitDone;
    }
    if (parsed.options.size() == 1 && parsed.options[0].name == "check" && operands.size() == 1) {
        std::string why;
        // The reference fills the first side, so "not saved on the first side" means the command
        // is absent from the reference.
        if (!tools::ReadDigestFile(parsed.options[0].value, &a, &why)) {
            tools::Complain(kProgram, why);
            return tools::kExitUsage;
        }
        if (!Digest(operands[0], &b)) return tools::kExitUsage;
        return Report(a, b) ? tools::kExitDone : tools::kExitNotDone;
    }
    if (parsed.options.empty() && operands.size() == 2) {
        // The first failure stops the evaluation, so DIR_B is not read when DIR_A fails.
        if (!Digest(operands[0], &a) || !Digest(operands[1], &b)) return tools::kExitUsage;
        return Report(a, b) ? tools::kExitDone : tools::kExitNotDone;
    }
    return tools::UsageError(kProgram, "bad arguments");
}
