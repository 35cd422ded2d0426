// What the three peer programs share on their command line: the exit codes,
// GNU-style option parsing, --version, and error sentences that carry the
// system's own text.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tools {

// Exit codes, the same in every tool.
inline constexpr int kExitDone = 0;     // done (sent, served until stopped, printed)
inline constexpr int kExitNotDone = 1;  // not done: not sent, the pipe or a file is not ours
inline constexpr int kExitUsage = 2;    // usage or input error

// The lines every --help ends with.
extern const char* const kExitStatusHelp;

struct OptionSpec {
    const char* name;  // long name without the dashes, e.g. "out"
    bool takesValue;
};

struct ParsedOption {
    std::string name;  // the long name; "help" for -h
    std::string value;
};

struct ParsedArgs {
    std::vector<ParsedOption> options;  // in the order given
    std::vector<std::string> operands;  // everything that is not an option
    bool help = false;                  // -h or --help
    bool version = false;               // --version
};

// Parses args (args[0] the program name) the GNU way: --name VALUE and
// --name=VALUE for options that take a value, --name alone for those that do
// not, -h/--help and --version always known, "--" ends the options (all that
// follows is operands, "-" too), and options may come between operands. False
// with *error a sentence (no program name) on an unknown option, a missing or
// unexpected value.
bool ParseArgs(const std::vector<std::string>& args, std::initializer_list<OptionSpec> specs,
               ParsedArgs* out, std::string* error);

// Prints "PROGRAM VERSION" on standard output.
void PrintVersion(const char* program);

// Answers -h/--help (usage, then kExitStatusHelp) or --version on standard
// output; true when parsed asked for either, and the program is then done.
bool AnswerHelpOrVersion(const ParsedArgs& parsed, const char* program, const char* usage);

// Prints the one line "PROGRAM: SENTENCE. Try 'PROGRAM --help'." on standard
// error; returns kExitUsage. Every usage error of every tool goes here.
int UsageError(const char* program, const std::string& sentence);

// Prints "PROGRAM: SENTENCE" on standard error.
void Complain(const char* program, const std::string& sentence);

// A level class named the way every tool takes one, in any case: the letter
// (F, E, W, I, N, D) or the word (fatal, error, warning or warn, info or
// information, notice, debug). *letter gets the upper-case class letter.
bool ParseLevelName(std::string_view name, char* letter);

// Whether name is "off" in any case (the level word's "no filter").
bool IsOffName(std::string_view name);

// What a level option takes, for usage texts.
extern const char* const kLevelNamesHelp;

// A decimal in [low, high], all digits; false otherwise.
bool ParseCount(const std::string& text, long long low, long long high, long long* out);

// "TEXT, error N": the system's text for a LastError() value, and the value.
std::string SystemErrorPhrase(std::uint32_t code);

// How a pipe could not be had or written: a sentence about pipePath (the full
// path, e.g. \\.\pipe\X) and whoever should serve it ("command manager").
std::string PipeFailureSentence(std::uint32_t code, const std::string& pipePath,
                                const char* server);

// The sentence for a pipe that Create refused: "PATH is already served by
// another process" when the name is taken, else the system's reason.
std::string PipeTakenSentence(std::uint32_t code, const std::string& pipePath);

}  // namespace tools
