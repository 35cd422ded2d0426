// cmpexa-log-server: owns "Log_ServerNamePipe", prints every "LOG_WRITE"
// message as one line, and sets the machine-wide level word.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "common/cmdtool_entry.h"
#include "common/journal_sink.h"
#include "common/line_sink.h"
#include "common/log_line.h"
#include "common/pipe_server.h"
#include "common/tool_cli.h"
#include "liblogclient/logcl_command.h"
#include "platform/level_word.h"
#include "platform/pipe_listener.h"
#include "platform/stop_signal.h"
#include "platform/utf16.h"

namespace {

constexpr const char* kProgram = "cmpexa-log-server";
// The full path of the log pipe, for messages.
std::string PipePath() {
    // The conversion takes a count of UTF-16 units, hence wcslen. This text is for messages; the
    // listener is created from the bare name.
    return "\\\\.\\pipe\\" + platform::ToUtf8(kLogServerPipeName, std::wcslen(kLogServerPipeName));
}
// Threads are made as clients come, so a high cap costs nothing until used;
// it lets the library's log lines through beside many slow clients.
constexpr int kDefaultInstances = 64;

// The defaults and time limits are typed out here, not taken from the constants. A change to
// kDefaultInstances, for example, needs the 64 below changed by hand.
constexpr const char* kUsage =
    "usage: cmpexa-log-server [--out FILE] [--json] [--journal] [--show LEVEL]\n"
    "                         [--pid N]... [--level LEVEL|off] [--set-only]\n"
    "                         [--instances N] [--max-messages N]\n"
    "\n"
    "Owns the pipe \\\\.\\pipe\\Log_ServerNamePipe and prints every LOG_WRITE message\n"
    "(all bytes of one connection) as one UTF-8 line:\n"
    "  2026-12-22T15:04:05.123+01:00 pid=4660 tid=291 E(69) C:\\src\\svc_main:74 "
    "[][svc.exe]X failed\n"
    "local time (ISO 8601: the sender's second, with the milliseconds of this\n"
    "server's clock at receipt kept within that second, and the UTC offset),\n"
    "process id, thread id, level as class letter and number (just the number\n"
    "outside 0-255), source file (- when empty) and line, then the text.\n"
    "Control characters other than TAB are shown escaped (\\n, \\r, \\xHH), and so\n"
    "are C1 controls, the bidirectional and invisible formatting characters and\n"
    "unpaired UTF-16 units (\\uHHHH).\n"
    "\n"
    "  --out FILE        append the lines to FILE instead of standard output;\n"
    "                    SIGHUP reopens FILE (for log rotation: move, then HUP)\n"
    "  --json            print one JSON object per message instead:\n"
    "                    {\"time\": \"2026-12-22T15:04:05.123+01:00\", \"pid\": 4660,\n"
    "                     \"tid\": 291, \"level\": \"E\", \"levelNumber\": 69,\n"
    "                     \"file\": \"C:\\\\src\\\\svc_main\", \"line\": 74,\n"
    "                     \"module\": \"svc.exe\", \"text\": \"X failed\"}\n"
    "                    (level null outside 0-255; module null and the whole\n"
    "                    text when the text is not [][MODULE]TEXT)\n"
    "  --journal         send each message to the system journal (Linux), with\n"
    "                    PRIORITY from the level, CMPEXA_LEVEL, OBJECT_PID,\n"
    "                    CMPEXA_TID, CODE_FILE, CODE_LINE, CMPEXA_MODULE and\n"
    "                    SYSLOG_IDENTIFIER; instead of standard output, or\n"
    "                    beside --out FILE\n"
    "  --show LEVEL      print only messages of class LEVEL and the classes more\n"
    "                    severe, by the level word's rule (levels outside 0-255\n"
    "                    always show); the machine-wide level word is left alone\n"
    "  --pid N           print only messages from process N; give it again for\n"
    "                    more processes\n"
    "  --level LEVEL     first set the level word: a level turns the filter on\n"
    "                    with that class's rank as threshold (N -1, F 2, E 4,\n"
    "                    W 5, I 7, D 9), so LEVEL and every class more severe\n"
    "                    pass; off clears the word (everything passes). Creates\n"
    "                    the shared section when absent, and holds it while\n"
    "                    serving.\n"
    "  --set-only        with --level: set the word and exit, serving nothing\n"
    "                    (Linux: the word stays; Windows: the section, and the\n"
    "                    word, last only while some other process holds it,\n"
    "                    such as a running log server or library user)\n"
    "  --instances N     clients served at once (default 64)\n"
    "  --max-messages N  exit after printing N messages (default: run until\n"
    "                    Ctrl-C or SIGTERM)\n"
    "  -h, --help        this text\n"
    "  --version         the program's version\n"
    "A LEVEL is F, E, W, I, N or D, or fatal, error, warning (warn), info,\n"
    "notice, debug, in any case.\n"
    "Options take their value as --opt VALUE or --opt=VALUE; -- ends them.\n"
    "\n"
    "A malformed message (odd byte count, no terminating zero unit, fewer than\n"
    "eight fields, another command, a field that is not a number) is reported on\n"
    "standard error and skipped. A connection that sends nothing for 2 s, stops\n"
    "for 10 s in the middle of a message, or has not sent all of it 10 s after\n"
    "its first byte (1 s more per MiB), is dropped; so is the slowest one (under\n"
    "64 bytes a second) when every instance is taken.\n";

// The defaults describe a run without arguments: standard output, plain lines, no filter, no
// limit, and the level word left alone.
struct Options {
    std::string outFile;
    // Kept as the user typed it, because SetLevelWord prints it back; empty means --level was not
    // given.
    std::string level;
    bool setOnly = false;
    bool json = false;
    bool journal = false;
    // A separate flag is needed because no threshold is free to mean "no filter": even -1 is a
    // real one, that of class N.
    bool showAll = true;
    int showThreshold = 9;
    std::vector<std::uint32_t> pids;  // empty: every process
    int instances = kDefaultInstances;
    long long maxMessages = 0;  // 0: no limit
};

// kExitDone to run; another exit code to exit with at once (help and version
// printed, or a usage error reported).
int ParseOptions(const std::vector<std::string>& args, Options* o) {
    tools::ParsedArgs parsed;
    std::string error;
    // Lets each refusal below report its sentence and return kExitUsage in one statement.
    const auto usage = [](const std::string& sentence) {
        return tools::UsageError(kProgram, sentence);
    };
    // Every name in this table needs a branch in the loop below. A name without one would be
    // accepted and then ignored, as the chain has no final else.
    if (!tools::ParseArgs(args,
                          {{"out", true},
                           {"level", true},
                           {"set-only", false},
                           {"json", false},
                           {"journal", false},
                           {"show", true},
                           {"pid", true},
                           {"instances", true},
                           {"max-messages", true}},
                          &parsed, &error)) {
        return usage(error);
    }
    // The value 3 is no exit code of the tool. It tells CmdToolMain that the answer was printed,
    // and CmdToolMain turns it into kExitDone; returning kExitDone here would start the server.
    if (tools::AnswerHelpOrVersion(parsed, kProgram, kUsage)) return tools::kExitUsage + 1;
    // Comes after the help answer, so --help works even beside a stray argument.
    if (!parsed.operands.empty()) return usage("unexpected argument '" + parsed.operands[0] + "'");
    // Goes in the order given, so the last --out, --level, --show or number wins, while each --pid
    // adds to the list.
    for (const tools::ParsedOption& option : parsed.options) {
        const std::string& v = option.value;
        const std::string bad = "bad value '" + v + "' for --" + option.name;
        long long n = 0;
        std::uint32_t word = 0;
        if (option.name == "out") {
            o->outFile = v;
        } else if (option.name == "level") {
            // The word is only checked here and then dropped. Nothing is set until the whole
            // command line has been accepted; SetLevelWord works it out again from the text.
            if (!tools::LevelWordFor(v, &word)) return usage("unknown level '" + v + "'");
            o->level = v;
        } else if (option.name == "set-only") {
            o->setOnly = true;
        } else if (option.name == "json") {
            o->json = true;
        } else if (option.name == "journal") {
            // Refused while parsing, so a system without a journal gets a usage error before
            // anything is opened or set.
            if (!tools::JournalAvailable()) {
                return usage("--journal is not available: this system has no journal");
            }
            o->journal = true;
        } else if (option.name == "show") {
            // Unlike --level, this takes no "off": leaving --show out already shows everything.
            if (tools::IsOffName(v) || !tools::LevelWordFor(v, &word)) {
                return usage("unknown level '" + v + "' for --show");
            }
            o->showAll = false;
            // The threshold is the low 16 bits of the word, read as signed. For class N they are
            // 0xFFFF, which must become -1 and not 65535.
            o->showThreshold = static_cast<std::int16_t>(word & 0xFFFFu);
        } else if (option.name == "pid") {
            // The range is that of an unsigned 32-bit number, so the cast below loses nothing;
            // 4294967296 is refused.
            if (!tools::ParseCount(v, 0, 0xFFFFFFFFLL, &n)) return usage(bad);
            o->pids.push_back(static_cast<std::uint32_t>(n));
        } else if (option.name == "instances") {
            // At least one instance is needed to serve anyone, and 255 is already refused. The
            // same number later sizes both the listener and the server.
            if (!tools::ParseCount(v, 1, 254, &n)) return usage(bad);
            o->instances = static_cast<int>(n);
        } else if (option.name == "max-messages") {
            // Zero is refused because maxMessages uses 0 for "no limit", which is had by leaving
            // the option out.
            if (!tools::ParseCount(v, 1, 1000000000, &n)) return usage(bad);
            o->maxMessages = n;
        }
    }
    // Checked after the loop, so --set-only may come before --level.
    if (o->setOnly && o->level.empty()) return usage("--set-only needs --level");
    return tools::kExitDone;
}

// Formats each message once per thread's reused buffer and hands the line to
// the line sink, and the message to the journal when asked.
class MessagePrinter {
  public:
    // Lines are left out only for --journal without --out. With both options a message goes to the
    // file and the journal; with neither, lines go to the sink's standard output.
    explicit MessagePrinter(const Options& options)
        : m_json(options.json),
          m_toLines(!options.journal || !options.outFile.empty()),
          m_toJournal(options.journal),
          m_lines(kProgram) {}

    // Call it before any message is printed. Without a file name there is nothing to open and it
    // succeeds.
    bool Open(const std::string& outFile) { return outFile.empty() || m_lines.OpenFile(outFile); }

    // Called from the main thread after a hangup, while connection threads may be in Print.
    void Reopen() { m_lines.Reopen(); }

    void Print(const tools::LogMessage& message) {
        if (m_toLines) PrintLine(message);
        if (m_toJournal) SendToJournal(message);
    }

  private:
    void PrintLine(const tools::LogMessage& message) {
        // One reading of the clock serves both steps: whole seconds for UnwrapTime, and the full
        // value for the milliseconds. Two readings could fall on either side of a second.
        const std::int64_t receivedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count();
        const std::int64_t sent = tools::UnwrapTime(message.time, receivedMs / 1000);
        // The buffers are per thread, so threads format side by side without a lock, and clearing
        // a string normally keeps its room for the next message.
        thread_local std::string time;
        thread_local std::string line;
        time.clear();
        tools::AppendIsoTime(time, sent, tools::MillisecondsWithin(sent, receivedMs));
        line.clear();
        if (m_json) {
            tools::AppendJsonLine(line, message, time);
        } else {
            tools::AppendLogLine(line, message, time);
        }
        // Added before PutLine, so that the line and its end reach the sink in one call.
        line += '\n';
        m_lines.PutLine(line);
    }

    void SendToJournal(const tools::LogMessage& message) {
        std::string why;
        // On failure, exchange hands back the old flag: the first failing thread gets false and
        // reports, later ones get true and stay quiet. The test of sent comes first, so a success
        // never raises the flag.
        const bool sent = tools::SendToJournal(message, &why);
        // One report per run of failures, not one per message.
        if (!sent && !m_journalFailing.exchange(true)) {
            Report("the journal did not take a message (" + why +
                   "); reporting again only "
                   "after one has been taken");
        }
        // A message taken ends the run of failures, so the next failure is reported again.
        if (sent) m_journalFailing.store(false);
    }

    static void Report(const std::string& sentence) { tools::Complain(kProgram, sentence); }

    // The three switches are fixed at construction, so printing threads read them without a lock.
    const bool m_json;
    const bool m_toLines;
    const bool m_toJournal;
    tools::LineSink m_lines;
    // Shared by the printing threads, hence atomic: of several that fail at once, exchange lets
    // one report.
    std::atomic<bool> m_journalFailing{false};
};

// A LOG_WRITE text is at most 4095 units plus its seven short fields and a
// source path: a connection that sends more than this is no log message, and
// it must not make the server hold everything it writes.
constexpr std::size_t kMaxMessageBytes = 1u << 20;

void Report(const std::string& sentence) {
    tools::Complain(kProgram, sentence);
}

// Filters, counts and prints what the pipe server receives. Connection threads share one object,
// so the only member that changes, m_printed, is atomic, and the message being parsed belongs to
// its thread.
class LogServer {
  public:
    LogServer(MessagePrinter& printer, const Options& options)
        : m_printer(printer), m_options(options) {}

    // Every connection is one message.
    void Handle(tools::ReceivedMessage& received) {
        // Only a complete connection is parsed. The other endings are reported on standard error
        // and touch neither the filters nor the count.
        switch (received.end) {
            case tools::ConnectionEnd::kComplete:
                Handle(received.bytes);
                break;
            case tools::ConnectionEnd::kTooLong:
                Report("skipped a malformed message: longer than " +
                       std::to_string(kMaxMessageBytes) + " bytes");
                break;
            // Covers the remaining endings; the server has already put the reason into words in
            // received.dropped.
            default:
                Report("connection dropped: " + received.dropped);
                break;
        }
    }

  private:
    void Handle(const std::string& bytes) {
        // One message object per thread: its strings keep their room.
        thread_local tools::LogMessage message;
        std::string why;
        // A message that cannot be parsed costs only itself: it is reported with its size and the
        // reason, and serving goes on.
        if (!tools::ParseLogWrite(bytes, &message, &why)) {
            Report("skipped a malformed message (" + std::to_string(bytes.size()) +
                   " bytes): " + why);
            return;
        }
        // A message stopped here or by the process filter goes silently and takes no place in the
        // count, so --max-messages counts printed messages only.
        if (!m_options.showAll && !tools::PassesThreshold(message.level, m_options.showThreshold)) {
            return;
        }
        // A plain search is enough for the few numbers given on a command line. An empty list
        // means every process, so it must be tested first.
        if (!m_options.pids.empty() && std::find(m_options.pids.begin(), m_options.pids.end(),
                                                 message.pid) == m_options.pids.end()) {
            return;
        }
        // Take a place first, so that racing threads never print more than
        // the limit.
        const long long place = m_printed.fetch_add(1) + 1;
        // With a limit of 3, the third message gets 2 + 1 = 3 and is printed; a fourth that is
        // already on its way gets 4 and is dropped.
        if (m_options.maxMessages != 0 && place > m_options.maxMessages) return;
        m_printer.Print(message);
        // Asked for after printing, so the last message is handed over before the main thread is
        // told to stop. Places start at 1, so a limit of 0 never matches.
        if (place == m_options.maxMessages) platform::RequestStop();
    }

    // Both references must outlive this object; CmdToolMain declares their targets earlier, so
    // they are destroyed later.
    MessagePrinter& m_printer;
    const Options& m_options;
    std::atomic<long long> m_printed{0};
};

bool SetLevelWord(const std::string& level) {
    std::uint32_t word = 0;
    // The result needs no test: ParseOptions accepted this same text through the same function.
    tools::LevelWordFor(level, &word);
    if (!platform::WriteLevelWord(word)) {
        tools::Complain(kProgram, "cannot set the level word (" +
                                      tools::SystemErrorPhrase(platform::LastError()) + ")");
        return false;
    }
    // Goes to standard error, since standard output may carry the message lines or JSON that
    // another program reads.
    std::fprintf(stderr, "cmpexa-log-server: level word set to 0x%08X (%s)\n",
                 static_cast<unsigned>(word), level.c_str());
    return true;
}

}  // namespace

// The order matters: options, signals, level word, output file, pipe, threads. A step that fails
// returns before the next one, so no client is served until everything before it has worked.
int CmdToolMain(const std::vector<std::string>& args) {
    Options options;
    if (const int parsed = ParseOptions(args, &options); parsed != tools::kExitDone) {
        return parsed == tools::kExitUsage + 1 ? tools::kExitDone : parsed;
    }
    // Before any thread starts: only the waiting thread sees Ctrl-C, SIGTERM
    // and SIGHUP.
    platform::PrepareStopSignals(/*takeHangup=*/true);
    // A Windows section lives only while someone holds it: hold it while
    // serving, so that the word stays published.
    platform::UniqueHandle section;
    if (!options.level.empty()) {
        // Taken before the word is written, so the section is already held when SetLevelWord runs.
        // The handle lives to the end of this function.
        section.Reset(platform::OpenOrCreateLevelSection());
        if (!SetLevelWord(options.level)) return tools::kExitNotDone;
    }
    // Leaves before the output file and the pipe are touched, so --set-only also works while
    // another server owns the pipe.
    if (options.setOnly) return tools::kExitDone;

    MessagePrinter printer(options);
    // Opened before the pipe is created, so a bad file name ends the program before any client
    // could connect and lose its message.
    if (!printer.Open(options.outFile)) {
        tools::Complain(kProgram, "cannot open " + options.outFile + " for appending (" +
                                      tools::SystemErrorPhrase(platform::LastError()) + ")");
        return tools::kExitNotDone;
    }
    // Owning the name is what keeps a second server out. A null result ends the program with the
    // reason, read from LastError before anything else is called.
    std::unique_ptr<platform::PipeListener> listener =
        platform::PipeListener::Create(kLogServerPipeName, options.instances);
    if (listener == nullptr) {
        tools::Complain(kProgram, tools::PipeTakenSentence(platform::LastError(), PipePath()));
        return tools::kExitNotDone;
    }
    // The server, the listener and the printer are declared before the PipeServer that uses them.
    // Locals are destroyed in reverse, so they outlive it; keep this order.
    LogServer server(printer, options);
    tools::PipeServer::Settings settings;
    // Kept equal to the count the listener was created with, so that both agree on how many
    // clients fit.
    settings.maxConnections = options.instances;
    // The same constant is quoted in the "longer than" report in Handle, so the limit applied and
    // the limit reported stay equal.
    settings.maxBytes = kMaxMessageBytes;
    settings.drainOversized = true;
    // The lambda holds server by reference and runs once for each connection's result, on the
    // threads that serve them.
    tools::PipeServer serving(*listener, settings, [&server](tools::ReceivedMessage& received) {
        server.Handle(received);
    });
    serving.Start();
    // Printed after Start, so a script that waits for this line finds the server started. The
    // flush sends it out at once.
    std::fprintf(stderr, "cmpexa-log-server: serving %s\n", PipePath().c_str());
    std::fflush(stderr);

    while (platform::WaitForStopOrHangup() == platform::StopWait::kHangup) printer.Reopen();
    // Reached when the wait ends for a reason other than a hangup: a signal, or RequestStop after
    // the last message allowed. Serving is stopped while the printer and the listener still exist.
    serving.Stop();
    return tools::kExitDone;
}
