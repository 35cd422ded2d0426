// cmpexa-cmd-manager: owns the command pipes, reads each connection to its end
// as one V2 command message, decodes it with the library's reading side (which
// follows and deletes body files) and prints it as one JSON line.
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <cwchar>
#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CmdAPI/libCmdAPIConsoleV2/cmdao2_OutputCmd.h"
#include "NIVRA/libCmdApiPexa/cmpexa_OutputCmd.h"
#include "common/cmdtool_entry.h"
#include "common/command_line.h"
#include "common/json_out.h"
#include "common/line_sink.h"
#include "common/log_line.h"
#include "common/msg_save.h"
#include "common/pipe_server.h"
#include "common/tool_cli.h"
#include "platform/env.h"
#include "platform/pipe_listener.h"
#include "platform/sender_identity.h"
#include "platform/stop_signal.h"
#include "platform/utf16.h"

namespace {

constexpr const char* kProgram = "cmpexa-cmd-manager";
constexpr const wchar_t* kPexaPipe = kPexaCommandPipeName;
constexpr const wchar_t* kConsolePipe = kConsoleCommandPipeName;
// Threads are made as clients come, so a high cap costs nothing until used;
// it lets legitimate calls through beside many slow clients.
constexpr int kDefaultInstances = 64;
// The largest message taken by default (pipe bytes, or a followed body file).
constexpr long long kDefaultMaxMessageBytes = 256LL * 1024 * 1024;
// A message is loaded with a 32-bit length: no bound can be larger.
constexpr long long kLargestMaxMessageBytes = 0xFFFFFFFFLL;
// A long line is written in blocks of up to this size (short ones stay in
// the first, smaller block).
constexpr std::size_t kLineChunk = std::size_t{1} << 20;
// A message up to this size, in no file form, has its line made before the
// output lock is taken (its line stays well below LineSink::kWholeLineBytes).
constexpr std::size_t kShortMessageBytes = 8 * 1024;
// The chunks a short line is made in, before it is appended to its text.
constexpr std::size_t kShortLineChunk = 4 * 1024;

constexpr const char* kUsage =
    "usage: cmpexa-cmd-manager [--pipe pexa|console|both] [--instances N]\n"
    "                          [--max-messages N] [--max-message-size BYTES]\n"
    "                          [--out FILE] [--save DIR]\n"
    "\n"
    "Owns the command pipes and prints every command message that arrives as "
    "one\n"
    "JSON line:\n"
    "  {\"pipe\": ..., \"command\": ..., \"identity\": ..., \"version\": N, "
    "\"flags\": N,\n"
    "   \"result\": N, \"arguments\": [...], \"received\": TIME, \"seq\": N,\n"
    "   \"senderPid\": N, \"senderUser\": ..., \"savedFile\": ..., \"savedBody\": ...}\n"
    "TIME is the local time the message came (ISO 8601 with milliseconds and the "
    "UTC\n"
    "offset); seq numbers the messages from 1 in the order of the lines "
    "(a skipped\n"
    "message takes a number too); the sender is the pipe client's process and "
    "user\n"
    "(null when the pipe does not tell); savedFile and savedBody, with --save, "
    "name\n"
    "the files in DIR.\n"
    "Each argument is {\"text\": ...} for a printable narrow string (its "
    "terminating\n"
    "zero left out) or {\"hex\": ...} otherwise. A message that names a body "
    "file is\n"
    "printed with the body's arguments, and the body file is deleted; only "
    "when the\n"
    "body file cannot be read is the path printed, as {\"bodyFile\": ...}.\n"
    "\n"
    "  --pipe pexa       Global\\PexaModuleCommandManager\n"
    "  --pipe console    Corvane Quarle Command Handler Manager\n"
    "  --pipe both       both pipes (default)\n"
    "  --instances N     connections served at once per pipe (default 64)\n"
    "  --max-messages N  exit after N messages (default: run until "
    "Ctrl-C/SIGTERM)\n"
    "  --max-message-size BYTES\n"
    "                    refuse a message (or the body file it names) past "
    "BYTES\n"
    "                    (default 268435456, 256 MiB; at most 4294967295)\n"
    "  --out FILE        append the lines to FILE instead of standard output\n"
    "  --save DIR        also write each message's bytes to DIR/NNNNNN-COMMAND.msg\n"
    "                    and a body file's bytes to DIR/NNNNNN-COMMAND.body\n"
    "                    (NNNNNN is the line's seq, moved past the numbers an\n"
    "                    earlier run left in DIR); DIR must be owned by this\n"
    "                    user or root and writable by no one else\n"
    "  -h, --help        this text\n"
    "  --version         the program's version\n"
    "Options take their value as --opt VALUE or --opt=VALUE; -- ends them.\n"
    "\n"
    "A malformed or refused message is reported on standard error and "
    "skipped.\n"
    "A connection that sends nothing for 2 s, stops for 10 s in the middle of a\n"
    "message, or has not sent all of it 10 s after its first byte (1 s more per\n"
    "MiB), is dropped; so is the slowest one (under 64 bytes a second) when every\n"
    "instance is taken.\n";

struct Options {
    bool pexa = true;
    bool console = true;
    int instances = kDefaultInstances;
    long long maxMessages = 0;  // 0: no limit
    long long maxMessageBytes = kDefaultMaxMessageBytes;
    std::string outFile;
    std::string saveDir;
};

// ---- output ----------------------------------------------------------------

// What the pipe told about a message, taken when its last byte came.
struct Received {
    std::chrono::system_clock::time_point time;
    std::uint32_t pid = 0;  // 0: not told
    std::string user;       // empty: not told
};

// ISO 8601 local time with milliseconds and the UTC offset, as the log
// server writes it (the zone looked up once per second and thread).
std::string IsoTime(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        when - std::chrono::system_clock::from_time_t(seconds))
                        .count();
    std::string text;
    tools::AppendIsoTime(text, seconds, static_cast<int>(ms < 0 ? 0 : ms % 1000));
    return text;
}

// The fields every line ends with: when and from whom it came, its number,
// and the files it was saved to. Put in three steps so that all but the
// number and the saved names can be made before the output lock.
void PutTrailerBeforeNumber(tools::ChunkedOut& out, const std::string& when) {
    out.Put(", \"received\": ");
    tools::PutJsonString(out, when);
    out.Put(", \"seq\": ");
}

void PutTrailerAfterNumber(tools::ChunkedOut& out, const Received& received) {
    out.Put(", \"senderPid\": " + (received.pid != 0 ? std::to_string(received.pid) : "null"));
    out.Put(", \"senderUser\": ");
    if (received.user.empty()) {
        out.Put("null");
    } else {
        tools::PutJsonString(out, received.user);
    }
}

void PutTrailerEnd(tools::ChunkedOut& out, const tools::SavedMessage* saved) {
    if (saved != nullptr && !saved->msgName.empty()) {
        out.Put(", \"savedFile\": ");
        tools::PutJsonString(out, saved->msgName);
        if (!saved->bodyName.empty()) {
            out.Put(", \"savedBody\": ");
            tools::PutJsonString(out, saved->bodyName);
        }
    }
    out.Put('}');
}

// The decimal digits of number, kept in digits.
std::string_view Digits(std::uint64_t number, std::array<char, 24>& digits) {
    const std::to_chars_result end =
        std::to_chars(digits.data(), digits.data() + digits.size(), number);
    return {digits.data(), static_cast<std::size_t>(end.ptr - digits.data())};
}

void ReportSave(const char* pipe, std::uint64_t number, const std::string& why) {
    std::fprintf(stderr, "cmpexa-cmd-manager: %s: message %llu not saved: %s\n", pipe,
                 static_cast<unsigned long long>(number), why.c_str());
    std::fflush(stderr);
}

class Output {
  public:
    Output(const Options& options, tools::MessageSaver* saver)
        : m_limit(options.maxMessages), m_saver(saver), m_lines(kProgram) {
        if (!options.outFile.empty()) m_ok = m_lines.OpenFile(options.outFile);
    }
    bool Ok() const { return m_ok; }

    // Numbers one message, gives its saved files their numbered names and
    // prints its line unless the limit is reached; asks the service to stop
    // once it is. Lines never interleave, and numbers follow the order of the
    // lines: a number is taken under the line sink's lock, where the order of
    // the lines is made. A short line (short says it will be) is made before
    // that lock but for its number (and saved names), and written after it,
    // so that the lines of many threads go out together; any other holds the
    // output from its number on and is streamed in chunks. write null: a
    // message with no line (its number is returned for the report).
    std::uint64_t Print(const char* pipe, const tools::LineWriter* write, const Received& received,
                        tools::SavedMessage* saved, bool shortLine) {
        const std::string when = IsoTime(received.time);
        if (write != nullptr && !shortLine) {
            return PrintStreamed(pipe, *write, received, when, saved);
        }
        // The line but for its number (which goes at numberAt) and its end.
        thread_local std::string text;
        text.clear();
        std::size_t numberAt = 0;
        if (write != nullptr) {
            WriteInto(text, [&](tools::ChunkedOut& out) {
                (*write)(out);
                PutTrailerBeforeNumber(out, when);
                out.Flush();
                numberAt = text.size();
                PutTrailerAfterNumber(out, received);
            });
        }
        const std::string_view made = text;
        std::uint64_t number = 0;
        m_lines.PutMadeLine([&](std::string& lines) {
            number = Number(pipe, saved);
            if (write == nullptr || !Counted()) return;
            lines += made.substr(0, numberAt);
            std::array<char, 24> digits;
            lines += Digits(number, digits);
            lines += made.substr(numberAt);
            if (saved != nullptr) {
                WriteInto(lines, [&](tools::ChunkedOut& out) { PutTrailerEnd(out, saved); });
            } else {
                lines.push_back('}');
            }
            lines.push_back('\n');
        });
        return number;
    }

  private:
    std::uint64_t PrintStreamed(const char* pipe, const tools::LineWriter& write,
                                const Received& received, const std::string& when,
                                tools::SavedMessage* saved) {
        std::uint64_t number = 0;
        bool counted = false;
        tools::LineSink::Line line(m_lines, [&] {
            number = Number(pipe, saved);
            counted = Counted();
            return counted;
        });
        if (!counted) return number;
        tools::ChunkedOut out(
            [&line](const char* data, std::size_t size) {
                line.Append(data, size);
                return true;
            },
            kLineChunk);
        write(out);
        PutTrailerBeforeNumber(out, when);
        std::array<char, 24> digits;
        out.Put(Digits(number, digits));
        PutTrailerAfterNumber(out, received);
        PutTrailerEnd(out, saved);
        out.Flush();
        return number;
    }

    // Whether a line may be printed (the limit not reached), counting it;
    // asks the service to stop at the limit. Under the line sink's lock.
    bool Counted() {
        if (m_limit > 0 && m_count >= m_limit) return false;
        ++m_count;
        if (m_limit > 0 && m_count >= m_limit) platform::RequestStop();
        return true;
    }

    // The next number, and the saved files named by it. Under the line
    // sink's lock.
    std::uint64_t Number(const char* pipe, tools::SavedMessage* saved) {
        const std::uint64_t number = ++m_number;
        if (m_saver != nullptr && saved != nullptr) {
            if (std::string why; !m_saver->Commit(*saved, number, &why)) {
                ReportSave(pipe, number, why);
            }
        }
        return number;
    }

    // Appends what write puts to text (all of it once write flushes), through
    // small chunks (a short line needs no large buffer made and cleared for
    // it).
    static void WriteInto(std::string& text, const tools::LineWriter& write) {
        tools::ChunkedOut out(
            [&text](const char* data, std::size_t size) {
                text.append(data, size);
                return true;
            },
            kShortLineChunk);
        write(out);
        out.Flush();
    }

    // Guarded by the line sink's lock.
    long long m_limit;
    long long m_count = 0;
    std::uint64_t m_number = 0;
    tools::MessageSaver* m_saver;
    tools::LineSink m_lines;
    bool m_ok = true;
};

// ---- service ---------------------------------------------------------------

// "PIPE: malformed message skipped: REASON (message N)"
void Report(const char* pipe, std::uint64_t number, const char* what, const std::string& why) {
    std::fprintf(stderr, "cmpexa-cmd-manager: %s: %s: %s (message %llu)\n", pipe, what, why.c_str(),
                 static_cast<unsigned long long>(number));
    std::fflush(stderr);
}

void ReportDropped(const char* pipe, const std::string& why) {
    std::fprintf(stderr, "cmpexa-cmd-manager: %s: connection dropped: %s\n", pipe, why.c_str());
    std::fflush(stderr);
}

// Saves (with --save), decodes and prints one message that came whole.
void HandleMessage(const char* pipe, std::string& message, const platform::SenderIdentity& from,
                   const Received& received, Output& output, std::uint64_t maxBytes,
                   tools::MessageSaver* saver) {
    // Before decoding: the reading side deletes the body file.
    std::optional<tools::SavedMessage> saved;
    if (saver != nullptr) saved = saver->Stage(message, from);
    tools::SavedMessage* savedPtr = saved ? &*saved : nullptr;
    // A message on the pipe alone prints at most about six bytes a byte.
    const bool shortLine =
        message.size() <= kShortMessageBytes && tools::BodyFilePathOf(message).empty();
    bool printed = false;
    const tools::DecodeReport report = tools::DecodeCommandMessage(
        pipe, message, from, maxBytes, [&](const tools::LineWriter& write) {
            printed = true;
            output.Print(pipe, &write, received, savedPtr, shortLine);
        });
    const std::uint64_t number =
        printed ? 0 : output.Print(pipe, nullptr, received, savedPtr, false);
    switch (report.outcome) {
        case tools::DecodeOutcome::kPrinted:
            break;
        case tools::DecodeOutcome::kPrintedPath:
            std::fprintf(stderr,
                         "cmpexa-cmd-manager: %s: body file not read, its path printed: %s\n", pipe,
                         report.reason.c_str());
            std::fflush(stderr);
            break;
        case tools::DecodeOutcome::kRefused:
            Report(pipe, number, "message refused", report.reason);
            break;
        case tools::DecodeOutcome::kMalformed:
            Report(pipe, number, "malformed message skipped", report.reason);
            break;
    }
}

// One connection's message, as the serving structure read it.
void HandleReceived(const char* pipe, tools::ReceivedMessage& received, Output& output,
                    std::uint64_t maxBytes, tools::MessageSaver* saver) {
    switch (received.end) {
        case tools::ConnectionEnd::kComplete:
            break;
        case tools::ConnectionEnd::kTooLong:
            ReportDropped(pipe, "message refused: longer than the bound of " +
                                    std::to_string(maxBytes) + " bytes (--max-message-size)");
            return;
        default:
            ReportDropped(pipe, received.dropped);
            return;
    }
    if (received.bytes.empty()) return;  // a connect with nothing written
    const platform::SenderIdentity& from = received.sender;
    const Received told{received.completedAt, received.senderPid, platform::UserText(from)};
    HandleMessage(pipe, received.bytes, from, told, output, maxBytes, saver);
}

struct Service {
    std::string pipeUtf8;
    std::unique_ptr<platform::PipeListener> listener;
    std::unique_ptr<tools::PipeServer> serving;
};

// kExitDone to run; another exit code to exit with at once (help and version
// printed, or a usage error reported).
int ParseOptions(const std::vector<std::string>& args, Options& options) {
    tools::ParsedArgs parsed;
    std::string error;
    if (!tools::ParseArgs(args,
                          {{"pipe", true},
                           {"instances", true},
                           {"max-messages", true},
                           {"max-message-size", true},
                           {"out", true},
                           {"save", true}},
                          &parsed, &error)) {
        return tools::UsageError(kProgram, error);
    }
    if (tools::AnswerHelpOrVersion(parsed, kProgram, kUsage)) return tools::kExitUsage + 1;
    if (!parsed.operands.empty()) {
        return tools::UsageError(kProgram, "unexpected argument '" + parsed.operands[0] + "'");
    }
    for (const tools::ParsedOption& o : parsed.options) {
        long long n = 0;
        const std::string bad = "bad value '" + o.value + "' for --" + o.name;
        if (o.name == "pipe") {
            if (o.value == "pexa") {
                options.pexa = true;
                options.console = false;
            } else if (o.value == "console") {
                options.pexa = false;
                options.console = true;
            } else if (o.value == "both") {
                options.pexa = options.console = true;
            } else {
                return tools::UsageError(kProgram, "unknown pipe '" + o.value + "'");
            }
        } else if (o.name == "instances") {
            if (!tools::ParseCount(o.value, 1, 64, &n)) return tools::UsageError(kProgram, bad);
            options.instances = static_cast<int>(n);
        } else if (o.name == "max-messages") {
            if (!tools::ParseCount(o.value, 1, 1000000000000LL, &n)) {
                return tools::UsageError(kProgram, bad);
            }
            options.maxMessages = n;
        } else if (o.name == "max-message-size") {
            if (!tools::ParseCount(o.value, 16, kLargestMaxMessageBytes, &n)) {
                return tools::UsageError(kProgram, bad);
            }
            options.maxMessageBytes = n;
        } else if (o.name == "out") {
            options.outFile = o.value;
        } else if (o.name == "save") {
            options.saveDir = o.value;
        }
    }
    return tools::kExitDone;
}

}  // namespace

int CmdToolMain(const std::vector<std::string>& args) {
    Options options;
    if (const int parsed = ParseOptions(args, options); parsed != tools::kExitDone) {
        return parsed == tools::kExitUsage + 1 ? tools::kExitDone : parsed;
    }

    platform::PrepareStopSignals();
    const auto maxBytes = static_cast<std::uint64_t>(options.maxMessageBytes);
    std::unique_ptr<tools::MessageSaver> saver;
    if (!options.saveDir.empty()) {
        saver = std::make_unique<tools::MessageSaver>(options.saveDir, maxBytes);
        if (!saver->Ok()) {
            tools::Complain(kProgram, saver->Problem());
            return tools::kExitNotDone;
        }
    }
    Output output(options, saver.get());
    if (!output.Ok()) {
        tools::Complain(kProgram, "cannot open " + options.outFile + " for appending (" +
                                      tools::SystemErrorPhrase(platform::LastError()) + ")");
        return tools::kExitNotDone;
    }

    std::vector<Service> services;
    std::vector<const wchar_t*> names;
    if (options.pexa) names.push_back(kPexaPipe);
    if (options.console) names.push_back(kConsolePipe);
    for (const wchar_t* name : names) {
        std::unique_ptr<platform::PipeListener> listener =
            platform::PipeListener::Create(name, options.instances);
        const std::string utf8 = platform::ToUtf8(name, std::wcslen(name));
        if (!listener) {
            tools::Complain(
                kProgram, tools::PipeTakenSentence(platform::LastError(), "\\\\.\\pipe\\" + utf8));
            return tools::kExitNotDone;
        }
        services.push_back({utf8, std::move(listener), nullptr});
    }

    tools::PipeServer::Settings settings;
    settings.maxConnections = options.instances;
    settings.maxBytes = maxBytes;
    settings.askSender = true;
    for (Service& s : services) {
        const char* pipe = s.pipeUtf8.c_str();
        tools::MessageSaver* save = saver.get();
        s.serving = std::make_unique<tools::PipeServer>(
            *s.listener, settings, [pipe, &output, maxBytes, save](tools::ReceivedMessage& m) {
                try {
                    HandleReceived(pipe, m, output, maxBytes, save);
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "cmpexa-cmd-manager: %s: malformed message skipped: %s\n",
                                 pipe, e.what());
                    std::fflush(stderr);
                }
            });
        s.serving->Start();
    }
    std::fprintf(stderr, "cmpexa-cmd-manager: listening\n");
    std::fflush(stderr);

    platform::WaitForStopSignal();
    // Both pipes stop taking clients before either waits for its handlers.
    for (Service& s : services) s.listener->Shutdown();
    for (Service& s : services) s.serving->Stop();
    return tools::kExitDone;
}
