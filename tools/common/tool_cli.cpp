/*
 * Turns a tool's arguments into options and operands, and turns results and error codes into the
 * text and exit codes a user sees. ParseArgs sorts the arguments against the caller's table;
 * AnswerHelpOrVersion then acts on the two flags it sets, and the caller checks values with
 * ParseLevelName, IsOffName and ParseCount. Help and version go to standard output, complaints to
 * standard error. The functions keep no state between calls.
 */
#include "common/tool_cli.h"

#include <cstdio>

#include "platform/error_text.h"

namespace tools {

// The extern declaration in the header gives this constant external linkage; on its own, a const
// at namespace scope would be private to this source file.
const char* const kExitStatusHelp =
    "Exit status: 0 done, 1 not done (see the message on standard error),\n"
    "2 usage or input error.\n";

namespace {

// The pointer refers to the caller's own table, as copying an initializer_list does not copy its
// elements. It stays valid for the length of the ParseArgs call.
const OptionSpec* Find(std::initializer_list<OptionSpec> specs, const std::string& name) {
    for (const OptionSpec& spec : specs) {
        if (name == spec.name) return &spec;
    }
    return nullptr;
}

}  // namespace

// Appends to *out without clearing it, and an error leaves what was parsed so far, so pass a fresh
// ParsedArgs and ignore it on false.
bool ParseArgs(const std::vector<std::string>& args, std::initializer_list<OptionSpec> specs,
               ParsedArgs* out, std::string* error) {
    bool optionsEnded = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // An empty argument and a lone "-" are shorter than two characters and count as operands.
        if (optionsEnded || a.size() < 2 || a[0] != '-') {
            out->operands.push_back(a);
            continue;
        }
        if (a == "--") {
            optionsEnded = true;
            continue;
        }
        // These set flags and add nothing to out->options. Parsing goes on, so a later unknown
        // option still fails the whole call.
        if (a == "-h" || a == "--help") {
            out->help = true;
            continue;
        }
        if (a == "--version") {
            out->version = true;
            continue;
        }
        // Short options other than -h are unknown, and they are not split into letters.
        if (a[1] != '-') {
            *error = "unknown option '" + a + "'";
            return false;
        }
        // The first '=' splits: "--out=a=b" has it at 5, so the name is the 3 characters from 2,
        // "out", and the value is "a=b".
        const std::size_t equals = a.find('=');
        const std::string name =
            a.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        const OptionSpec* spec = Find(specs, name);
        if (spec == nullptr) {
            *error = "unknown option '--" + name + "'";
            return false;
        }
        ParsedOption option{name, {}};
        if (spec->takesValue) {
            if (equals != std::string::npos) {
                option.value = a.substr(equals + 1);
            } else if (i + 1 < args.size()) {
                // The next argument is taken whatever it looks like, so "--out --json" stores
                // "--json" as the value. The increment keeps the loop from reading it again.
                option.value = args[++i];
            } else {
                *error = "option '--" + name + "' needs a value";
                return false;
            }
        } else if (equals != std::string::npos) {
            *error = "option '--" + name + "' takes no value";
            return false;
        }
        out->options.push_back(std::move(option));
    }
    return true;
}

void PrintVersion(const char* program) {
    std::printf("%s %s\n", program, CMPEXA_TOOL_VERSION);
    std::fflush(stdout);
}

bool AnswerHelpOrVersion(const ParsedArgs& parsed, const char* program, const char* usage) {
    // Help wins when both flags are set.
    if (parsed.help) {
        std::fputs(usage, stdout);
        std::fputs(kExitStatusHelp, stdout);
        return true;
    }
    if (parsed.version) {
        PrintVersion(program);
        return true;
    }
    return false;
}

void Complain(const char* program, const std::string& sentence) {
    std::fprintf(stderr, "%s: %s\n", program, sentence.c_str());
    std::fflush(stderr);
}

int UsageError(const char* program, const std::string& sentence) {
    std::fprintf(stderr, "%s: %s. Try '%s --help'.\n", program, sentence.c_str(), program);
    std::fflush(stderr);
    return kExitUsage;
}

const char* const kLevelNamesHelp =
    "F|E|W|I|N|D or fatal, error, warning, info, notice, debug, in any case";

namespace {

bool SameLetters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Only a is lowered, so b must be given in lower case. Just A to Z change, whatever the
        // locale.
        const char c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        if (c != b[i]) return false;
    }
    return true;
}

}  // namespace

bool ParseLevelName(std::string_view name, char* letter) {
    struct LevelName {
        std::string_view word;
        char letter;
    };
    static constexpr LevelName kNames[] = {
        {"f", 'F'},    {"fatal", 'F'},   {"e", 'E'}, {"error", 'E'}, {"w", 'W'},
        {"warn", 'W'}, {"warning", 'W'}, {"i", 'I'}, {"info", 'I'},  {"information", 'I'},
        {"n", 'N'},    {"notice", 'N'},  {"d", 'D'}, {"debug", 'D'},
    };
    for (const LevelName& n : kNames) {
        if (SameLetters(name, n.word)) {
            *letter = n.letter;
            return true;
        }
    }
    return false;
}

bool IsOffName(std::string_view name) {
    return SameLetters(name, "off");
}

bool ParseCount(const std::string& text, long long low, long long high, long long* out) {
    // Eighteen digits reach at most 999999999999999999, which fits a long long, so the sum below
    // cannot overflow. Leading zeros count towards the eighteen.
    if (text.empty() || text.size() > 18) return false;
    long long value = 0;
    for (const char c : text) {
        // Signs and spaces are refused as well, so no negative number gets through. "74" gives 7,
        // then 7 * 10 + 4 = 74.
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value < low || value > high) return false;
    *out = value;
    return true;
}

std::string SystemErrorPhrase(std::uint32_t code) {
    return platform::ErrorText(code) + ", error " + std::to_string(code);
}

std::string PipeFailureSentence(std::uint32_t code, const std::string& pipePath,
                                const char* server) {
    const std::string number = "(error " + std::to_string(code) + ")";
    switch (platform::ClassifyError(code)) {
        case platform::ErrorKind::kNone:
            return "the cause was not reported";
        case platform::ErrorKind::kNotFound:
            return std::string("no ") + server + " is listening on " + pipePath + " " + number;
        case platform::ErrorKind::kBusy:
            return "every instance of " + pipePath + " stayed busy (" + SystemErrorPhrase(code) +
                   ")";
        case platform::ErrorKind::kTimedOut:
            // The library's time-out covers a pipe that stayed busy as well.
            return std::string("the ") + server + " on " + pipePath +
                   " did not take the message in time: every instance stayed busy, or it "
                   "stopped taking data (" +
                   SystemErrorPhrase(code) + ")";
        case platform::ErrorKind::kInvalidInput:
            return "the arguments were refused as invalid (" + SystemErrorPhrase(code) + ")";
        // An in-use name has its own sentence in PipeTakenSentence; for a write it gets the
        // general one below.
        case platform::ErrorKind::kInUse:
        case platform::ErrorKind::kOther:
            break;
    }
    return "writing to " + pipePath + " failed (" + SystemErrorPhrase(code) + ")";
}

std::string PipeTakenSentence(std::uint32_t code, const std::string& pipePath) {
    if (platform::ClassifyError(code) == platform::ErrorKind::kInUse) {
        return pipePath + " is already served by another process";
    }
    return "cannot own " + pipePath + " (" + SystemErrorPhrase(code) + ")";
}

}  // namespace tools
