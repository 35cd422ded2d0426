// cmpexa-log-server: owns "Log_ServerNamePipe", prints every "LOG_WRITE"
// message as one line, and sets the machine-wide level word.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/cmdtool_entry.h"
#include "common/log_line.h"
#include "liblogclient/logcl_command.h"
#include "platform/env.h"
#include "platform/level_word.h"
#include "platform/named_pipe.h"
#include "platform/process.h"
#include "platform/stop_signal.h"
#include "platform/utf16.h"

namespace {

constexpr int kDefaultInstances = 8;

constexpr const char* kUsage =
    "usage: cmpexa-log-server [--out FILE] [--level F|E|W|I|N|D|off] [--set-only]\n"
    "                         [--instances N] [--max-messages N]\n"
    "\n"
    "Owns the pipe \\\\.\\pipe\\Log_ServerNamePipe and prints every LOG_WRITE message\n"
    "(all bytes of one connection) as one UTF-8 line:\n"
    "  2026-12-22 15:04:05 pid=4660 tid=291 E(69) C:\\src\\svc_main:74 [][svc.exe]X failed\n"
    "local time, process id, thread id, level as class letter and number (just the\n"
    "number outside 0-255), source file (- when empty) and line, then the text.\n"
    "Control characters other than TAB are shown escaped (\\n, \\r, \\xHH).\n"
    "\n"
    "  --out FILE        append the lines to FILE (flushed per line) instead of\n"
    "                    standard output\n"
    "  --level L         first set the level word: a class letter turns the filter\n"
    "                    on with that class's rank as threshold (N -1, F 2, E 4,\n"
    "                    W 5, I 7, D 9), so L and every class more severe pass;\n"
    "                    off clears the word (everything passes). Creates the\n"
    "                    shared section when absent, and holds it while serving.\n"
    "  --set-only        with --level: set the word and exit, serving nothing\n"
    "                    (Linux: the word stays; Windows: the section, and the\n"
    "                    word, last only while some other process holds it,\n"
    "                    such as a running log server or library user)\n"
    "  --instances N     clients served at once (default 8)\n"
    "  --max-messages N  exit after printing N messages (default: run until\n"
    "                    Ctrl-C or SIGTERM)\n"
    "\n"
    "A malformed message (odd byte count, no terminating zero unit, fewer than\n"
    "eight fields, another command, a field that is not a number) is reported on\n"
    "standard error and skipped. Exit status: 0 on a clean stop, 1 when the pipe or\n"
    "the level word cannot be had, 2 on a usage error.\n";

struct Options {
    std::string outFile;
    std::string level;
    bool setOnly = false;
    int instances = kDefaultInstances;
    long long maxMessages = 0;  // 0: no limit
};

bool ParseCount(const std::string& text, long long low, long long high, long long* out) {
    if (text.empty() || text.size() > 12) return false;
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value < low || value > high) return false;
    *out = value;
    return true;
}

// False with a message on stderr on a usage error; *help when --help.
bool ParseOptions(const std::vector<std::string>& args, Options* o, bool* help) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool hasValue = i + 1 < args.size();
        long long n = 0;
        if (a == "--help" || a == "-h") {
            *help = true;
            return true;
        } else if (a == "--set-only") {
            o->setOnly = true;
        } else if (a == "--out" && hasValue) {
            o->outFile = args[++i];
        } else if (a == "--level" && hasValue) {
            o->level = args[++i];
            std::uint32_t word = 0;
            if (!tools::LevelWordFor(o->level, &word)) {
                std::fprintf(stderr, "cmpexa-log-server: unknown level '%s'\n", o->level.c_str());
                return false;
            }
        } else if (a == "--instances" && hasValue && ParseCount(args[i + 1], 1, 254, &n)) {
            o->instances = static_cast<int>(n);
            ++i;
        } else if (a == "--max-messages" && hasValue &&
                   ParseCount(args[i + 1], 1, 1000000000, &n)) {
            o->maxMessages = n;
            ++i;
        } else {
            std::fprintf(stderr, "cmpexa-log-server: bad argument '%s'\n", a.c_str());
            return false;
        }
    }
    if (o->setOnly && o->level.empty()) {
        std::fprintf(stderr, "cmpexa-log-server: --set-only needs --level\n");
        return false;
    }
    return true;
}

// Where the lines go; one writer at a time, flushed per line.
class LineSink {
  public:
    bool Open(const std::string& outFile) {
        if (outFile.empty()) return true;
        m_file = platform::OpenFileStreamAt(platform::FromUtf8(outFile).c_str(),
                                            std::ios::out | std::ios::app | std::ios::binary);
        return m_file != nullptr && m_file->is_open();
    }

    void Print(const tools::LogMessage& message) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto when =
            static_cast<std::time_t>(tools::UnwrapTime(message.time, platform::TimeSeconds()));
        std::tm local{};
        if (const std::tm* t = std::localtime(&when)) local = *t;  // only here, under the lock
        const std::string line = tools::FormatLogLine(message, local) + "\n";
        if (m_file != nullptr) {
            m_file->write(line.data(), static_cast<std::streamsize>(line.size()));
            m_file->flush();
        } else {
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fflush(stdout);
        }
    }

  private:
    std::mutex m_mutex;
    std::unique_ptr<std::fstream> m_file;
};

// A LOG_WRITE text is at most 4095 units plus its seven short fields and a
// source path: a connection that sends more than this is no log message, and
// it must not make the server hold everything it writes.
constexpr std::size_t kMaxMessageBytes = 1u << 20;

class LogServer {
  public:
    LogServer(platform::PipeListener& listener, LineSink& sink, long long maxMessages)
        : m_listener(listener), m_sink(sink), m_maxMessages(maxMessages) {}

    // One serving thread: every connection is one message.
    void Serve() {
        while (std::unique_ptr<platform::PipeConnection> conn = m_listener.Accept()) {
            std::string bytes;
            std::string piece;
            bool tooLong = false;
            while (conn->ReadMessage(piece)) {
                // Read on to the end of an oversized message, keeping nothing.
                tooLong = tooLong || piece.size() > kMaxMessageBytes - bytes.size();
                if (!tooLong) bytes += piece;
            }
            conn.reset();
            if (tooLong) {
                std::fprintf(stderr,
                             "cmpexa-log-server: skipped a malformed message: longer than %zu "
                             "bytes\n",
                             kMaxMessageBytes);
                std::fflush(stderr);
                continue;
            }
            Handle(bytes);
        }
    }

  private:
    void Handle(const std::string& bytes) {
        tools::LogMessage message;
        std::string why;
        if (!tools::ParseLogWrite(bytes, &message, &why)) {
            std::fprintf(stderr, "cmpexa-log-server: skipped a malformed message (%zu bytes): %s\n",
                         bytes.size(), why.c_str());
            std::fflush(stderr);
            return;
        }
        // Take a place first, so that racing threads never print more than
        // the limit.
        const long long place = m_printed.fetch_add(1) + 1;
        if (m_maxMessages != 0 && place > m_maxMessages) return;
        m_sink.Print(message);
        if (place == m_maxMessages) platform::RequestStop();
    }

    platform::PipeListener& m_listener;
    LineSink& m_sink;
    const long long m_maxMessages;
    std::atomic<long long> m_printed{0};
};

bool SetLevelWord(const std::string& level) {
    std::uint32_t word = 0;
    tools::LevelWordFor(level, &word);
    if (!platform::WriteLevelWord(word)) {
        std::fprintf(stderr, "cmpexa-log-server: cannot set the level word: error %u\n",
                     static_cast<unsigned>(platform::LastError()));
        return false;
    }
    std::fprintf(stderr, "cmpexa-log-server: level word set to 0x%08X (%s)\n",
                 static_cast<unsigned>(word), level.c_str());
    return true;
}

}  // namespace

int CmdToolMain(const std::vector<std::string>& args) {
    Options options;
    bool help = false;
    if (!ParseOptions(args, &options, &help)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // Before any thread starts: only the waiting thread sees Ctrl-C/SIGTERM.
    platform::PrepareStopSignals();
    // A Windows section lives only while someone holds it: hold it while
    // serving, so that the word stays published.
    platform::UniqueHandle section;
    if (!options.level.empty()) {
        section.Reset(platform::OpenOrCreateLevelSection());
        if (!SetLevelWord(options.level)) return 1;
    }
    if (options.setOnly) return 0;

    LineSink sink;
    if (!sink.Open(options.outFile)) {
        std::fprintf(stderr, "cmpexa-log-server: cannot open '%s' for appending\n",
                     options.outFile.c_str());
        return 1;
    }
    std::uint32_t error = 0;
    std::unique_ptr<platform::PipeListener> listener =
        platform::PipeListener::Create(kLogServerPipeName, options.instances, &error);
    if (listener == nullptr) {
        std::fprintf(stderr, "cmpexa-log-server: cannot own \\\\.\\pipe\\%s: error %u\n",
                     platform::ToUtf8(std::wstring(kLogServerPipeName)).c_str(),
                     static_cast<unsigned>(error));
        return 1;
    }
    LogServer server(*listener, sink, options.maxMessages);
    std::vector<std::thread> threads;
    for (int i = 0; i < options.instances; ++i) threads.emplace_back([&] { server.Serve(); });
    std::fprintf(stderr, "cmpexa-log-server: serving \\\\.\\pipe\\Log_ServerNamePipe\n");
    std::fflush(stderr);

    platform::WaitForStopSignal();
    listener->Shutdown();
    for (std::thread& t : threads) t.join();
    return 0;
}
