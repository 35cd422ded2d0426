// cmpexa-cmd-manager: owns the command pipes, reads each connection to its end
// as one V2 command message, decodes it with the library's reading side (which
// follows and deletes body files) and prints it as one JSON line.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/cmdtool_entry.h"
#include "common/msg_save.h"
#include "libUtilSerialization/cp_CCmdProtocolV2.h"
#include "libUtilSerialization/util_ipc_msg_buffer.h"
#include "platform/env.h"
#include "platform/named_pipe.h"
#include "platform/stop_signal.h"
#include "platform/utf16.h"

namespace {

constexpr const wchar_t* kPexaPipe = L"Global\\PexaModuleCommandManager";
constexpr const wchar_t* kConsolePipe = L"Corvane Quarle Command Handler Manager";
constexpr int kDefaultInstances = 4;

constexpr const char* kUsage =
    "usage: cmpexa-cmd-manager [--pipe pexa|console|both] [--instances N]\n"
    "                          [--max-messages N] [--out FILE] [--save DIR]\n"
    "\n"
    "Owns the command pipes and prints every command message that arrives as "
    "one\n"
    "JSON line:\n"
    "  {\"pipe\": ..., \"command\": ..., \"identity\": ..., \"version\": N, "
    "\"flags\": N,\n"
    "   \"result\": N, \"arguments\": [...]}\n"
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
    "  --instances N     connections served at once per pipe (default 4)\n"
    "  --max-messages N  exit after N messages (default: run until "
    "Ctrl-C/SIGTERM)\n"
    "  --out FILE        append the lines to FILE instead of standard output\n"
    "  --save DIR        also write each message's bytes to DIR/NNNNNN-COMMAND.msg\n"
    "                    and a body file's bytes to DIR/NNNNNN-COMMAND.body\n"
    "\n"
    "A malformed message is reported on standard error and skipped.\n";

struct Options {
    bool pexa = true;
    bool console = true;
    int instances = kDefaultInstances;
    long long maxMessages = 0;  // 0: no limit
    std::string outFile;
    std::string saveDir;
};

// ---- JSON ------------------------------------------------------------------

void AppendJsonString(std::string& out, const std::string& utf8) {
    static const char* const kHex = "0123456789abcdef";
    out += '"';
    for (const char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0x0F];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

std::string Hex(const unsigned char* bytes, std::size_t n) {
    static const char* const kHex = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0x0F];
    }
    return out;
}

// Length of the UTF-8 sequence starting at bytes[i], or 0 when it is not a
// well-formed one (overlong forms, surrogates and values past U+10FFFF
// refused).
std::size_t Utf8SequenceLength(const unsigned char* bytes, std::size_t n, std::size_t i) {
    const unsigned char lead = bytes[i];
    if (lead < 0x80) return 1;
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if ((lead & 0xE0) == 0xC0) {
        len = 2;
        cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        len = 3;
        cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        len = 4;
        cp = lead & 0x07;
    } else {
        return 0;
    }
    if (n - i < len) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((bytes[i + k] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (bytes[i + k] & 0x3F);
    }
    static const std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// A narrow string that reads as text: zero-terminated, no other zero, valid
// UTF-8 and no control characters but tab and line ends.
bool IsPrintableNarrowString(const unsigned char* bytes, std::size_t n) {
    if (n == 0 || bytes[n - 1] != 0) return false;
    const std::size_t text = n - 1;
    for (std::size_t i = 0; i < text;) {
        const unsigned char c = bytes[i];
        if (c == 0x7F || (c < 0x20 && c != '\t' && c != '\n' && c != '\r')) return false;
        const std::size_t len = Utf8SequenceLength(bytes, text, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

void AppendArgument(std::string& out, const unsigned char* bytes, std::size_t n) {
    if (IsPrintableNarrowString(bytes, n)) {
        out += "{\"text\": ";
        AppendJsonString(out, std::string(reinterpret_cast<const char*>(bytes), n - 1));
        out += '}';
    } else {
        out += "{\"hex\": \"" + Hex(bytes, n) + "\"}";
    }
}

// ---- decoding --------------------------------------------------------------

struct Header {
    std::uint32_t version = 0;
    CMD_CONTROL_BLOCK control = {};
    std::wstring command;
    std::wstring identity;
};

// Reads the elements after the header, the cursor standing at the first.
std::vector<std::string> ReadArgumentElements(CMsgSerializer& message) {
    std::vector<std::string> elements;
    // Refill brings the rest of a body file that was too large to read at once.
    while (message.m_dwCurPos < message.m_dwBytesUsed || message.Refill(4)) {
        const std::uint32_t length = message.PeekLength();
        unsigned char* payload = nullptr;
        static_cast<CIPCMsgBuffer&>(message) >> payload;  // throws past the end
        if (length == 0 || payload == nullptr) {
            elements.emplace_back();
        } else {
            elements.emplace_back(reinterpret_cast<const char*>(payload), length);
        }
    }
    return elements;
}

std::string Utf8(const std::wstring& text) {
    return platform::ToUtf8(text);
}

std::string JsonLine(const char* pipe, const Header& header, const std::string& argumentsJson) {
    std::string line = "{\"pipe\": ";
    AppendJsonString(line, pipe);
    line += ", \"command\": ";
    AppendJsonString(line, Utf8(header.command));
    line += ", \"identity\": ";
    AppendJsonString(line, Utf8(header.identity));
    line += ", \"version\": " + std::to_string(header.version);
    line += ", \"flags\": " + std::to_string(header.control.flags);
    line += ", \"result\": " + std::to_string(header.control.resultCode);
    line += ", \"arguments\": [" + argumentsJson + "]}";
    return line;
}

// The path element of a message in file form, as sent.
std::string BodyFileArgument(const std::string& pathElement) {
    std::u16string units(pathElement.size() / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i) {
        units[i] = static_cast<char16_t>(static_cast<unsigned char>(pathElement[2 * i]) |
                                         (static_cast<unsigned char>(pathElement[2 * i + 1]) << 8));
    }
    while (!units.empty() && units.back() == u'\0') units.pop_back();
    std::string out = "{\"bodyFile\": ";
    AppendJsonString(out, Utf8(platform::FromUtf16(units.data(), units.size())));
    return out + '}';
}

// Decodes one message with the library's reading side. When the message names
// a body file that cannot be followed, the reading side raises; the message
// is then read again without following it, and the path is printed instead.
std::optional<std::string> DecodeToJson(const char* pipe, const std::string& bytes,
                                        const platform::SenderIdentity& sender,
                                        std::string& error) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto size = static_cast<std::uint32_t>(bytes.size());
    try {
        CMsgSerializer message(nullptr, kStorageMemory);
        message.LoadFromBuffer(data, size, sender);  // body files only from their sender
        Header header{message.m_dwVersion, message.m_controlBlock, message.m_strCmdName,
                      message.m_strIdentity};
        const std::vector<std::string> elements = ReadArgumentElements(message);
        std::string args;
        const bool unfollowed = (header.control.flags & kFlagBodyInFile) != 0;
        for (std::size_t i = 0; i < elements.size(); ++i) {
            if (i > 0) args += ", ";
            if (unfollowed && i == 0) {
                args += BodyFileArgument(elements[i]);
            } else {
                AppendArgument(args, reinterpret_cast<const unsigned char*>(elements[i].data()),
                               elements[i].size());
            }
        }
        return JsonLine(pipe, header, args);
    } catch (const OS::CException& e) {
        error = Utf8(e.GetDescription());
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "unknown error";
    }

    // Not followable: the header and the path as they came, if they are whole.
    try {
        CMsgSerializer message(nullptr, kStorageMemory);
        unsigned char* copy = CAccBuffer::AllocateStorage(size == 0 ? 1 : size);
        if (copy == nullptr) return std::nullopt;
        if (size > 0) std::memcpy(copy, data, size);
        message.AttachBuffer(copy, size);  // never follows a body file
        if ((message.m_controlBlock.flags & kFlagBodyInFile) == 0) return std::nullopt;
        Header header{message.m_dwVersion, message.m_controlBlock, message.m_strCmdName,
                      message.m_strIdentity};
        const std::vector<std::string> elements = ReadArgumentElements(message);
        if (elements.size() != 1) return std::nullopt;
        return JsonLine(pipe, header, BodyFileArgument(elements[0]));
    } catch (...) {
        return std::nullopt;
    }
}

// ---- service ---------------------------------------------------------------

class Output {
  public:
    explicit Output(const Options& options) : m_limit(options.maxMessages) {
        if (!options.outFile.empty()) {
            m_file = platform::OpenFileStreamAt(platform::FromUtf8(options.outFile).c_str(),
                                                std::ios::out | std::ios::app | std::ios::binary);
        }
    }
    bool Ok() const { return !m_file || m_file->is_open(); }

    // Prints one line unless the limit is reached; asks the service to stop
    // once it is.
    void Print(const std::string& line) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_limit > 0 && m_count >= m_limit) return;
        if (m_file) {
            *m_file << line << '\n';
            m_file->flush();
        } else {
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fputc('\n', stdout);
            std::fflush(stdout);
        }
        ++m_count;
        if (m_limit > 0 && m_count >= m_limit) platform::RequestStop();
    }

  private:
    std::mutex m_mutex;
    std::unique_ptr<std::fstream> m_file;
    long long m_limit;
    long long m_count = 0;
};

void ReportSave(const char* pipe, const std::string& why) {
    std::fprintf(stderr, "cmpexa-cmd-manager: %s: not saved: %s\n", pipe, why.c_str());
    std::fflush(stderr);
}

void ReportError(const char* pipe, const std::string& what) {
    std::fprintf(stderr, "cmpexa-cmd-manager: %s: malformed message skipped: %s\n", pipe,
                 what.c_str());
    std::fflush(stderr);
}

// A message is loaded with a 32-bit length: anything longer cannot be one,
// and a client that keeps writing must not make the service hold it all.
constexpr std::size_t kMaxMessageBytes = 0xFFFFFFFFu;

void ServeConnection(const char* pipe, platform::PipeConnection& connection, Output& output,
                     tools::MessageSaver* saver) {
    std::string message;
    std::string piece;
    bool tooLong = false;
    // Asked once the first piece is in (a pipe tells its client's user only then).
    std::optional<platform::SenderIdentity> sender;
    while (connection.ReadMessage(piece)) {
        if (!sender) sender = connection.Sender();
        if (tooLong || piece.size() > kMaxMessageBytes - message.size()) {
            tooLong = true;
            message.clear();
            message.shrink_to_fit();
            continue;  // read on to the end, keep nothing
        }
        message += piece;
    }
    if (tooLong) {
        ReportError(pipe, "longer than a message can be (4 GiB)");
        return;
    }
    if (message.empty()) return;  // a connect with nothing written
    // Before decoding: the reading side deletes the body file.
    if (std::string why; saver != nullptr && !saver->Save(message, sender.value_or(platform::SenderIdentity()), &why)) ReportSave(pipe, why);
    std::string error;
    if (std::optional<std::string> line =
            DecodeToJson(pipe, message, sender.value_or(platform::SenderIdentity()), error)) {
        if (!error.empty()) {
            std::fprintf(stderr,
                         "cmpexa-cmd-manager: %s: body file not read, its path printed: %s\n", pipe,
                         error.c_str());
            std::fflush(stderr);
        }
        output.Print(*line);
    } else {
        ReportError(pipe, error.empty() ? "not a V2 command message" : error);
    }
}

void ServeInstance(const char* pipe, platform::PipeListener& listener, Output& output,
                   tools::MessageSaver* saver) {
    while (std::unique_ptr<platform::PipeConnection> connection = listener.Accept()) {
        try {
            ServeConnection(pipe, *connection, output, saver);
        } catch (const std::exception& e) {
            ReportError(pipe, e.what());
        }
    }
}

struct Service {
    std::string pipeUtf8;
    std::unique_ptr<platform::PipeListener> listener;
};

bool ParseCount(const std::string& text, long long& out) {
    if (text.empty() || text.size() > 12) return false;
    long long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    out = value;
    return true;
}

// 0: run, 1: bad usage, 2: --help printed.
int ParseOptions(const std::vector<std::string>& args, Options& options) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool hasValue = i + 1 < args.size();
        long long n = 0;
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 2;
        } else if (a == "--pipe" && hasValue) {
            const std::string& v = args[++i];
            if (v == "pexa") {
                options.pexa = true;
                options.console = false;
            } else if (v == "console") {
                options.pexa = false;
                options.console = true;
            } else if (v == "both") {
                options.pexa = options.console = true;
            } else {
                std::fprintf(stderr, "cmpexa-cmd-manager: unknown pipe '%s'\n", v.c_str());
                return 1;
            }
        } else if (a == "--instances" && hasValue && ParseCount(args[i + 1], n) && n >= 1 &&
                   n <= 64) {
            options.instances = static_cast<int>(n);
            ++i;
        } else if (a == "--max-messages" && hasValue && ParseCount(args[i + 1], n) && n >= 1) {
            options.maxMessages = n;
            ++i;
        } else if (a == "--out" && hasValue) {
            options.outFile = args[++i];
        } else if (a == "--save" && hasValue) {
            options.saveDir = args[++i];
        } else {
            std::fprintf(stderr, "cmpexa-cmd-manager: bad argument '%s' (see --help)\n", a.c_str());
            return 1;
        }
    }
    return 0;
}

}  // namespace

int CmdToolMain(const std::vector<std::string>& args) {
    Options options;
    if (const int parsed = ParseOptions(args, options); parsed != 0) return parsed == 2 ? 0 : 1;

    platform::PrepareStopSignals();
    Output output(options);
    if (!output.Ok()) {
        std::fprintf(stderr, "cmpexa-cmd-manager: cannot open %s\n", options.outFile.c_str());
        return 1;
    }
    std::unique_ptr<tools::MessageSaver> saver;
    if (!options.saveDir.empty()) {
        saver = std::make_unique<tools::MessageSaver>(options.saveDir);
        if (!saver->Ok()) {
            std::fprintf(stderr, "cmpexa-cmd-manager: cannot make %s\n", options.saveDir.c_str());
            return 1;
        }
    }

    std::vector<Service> services;
    std::vector<const wchar_t*> names;
    if (options.pexa) names.push_back(kPexaPipe);
    if (options.console) names.push_back(kConsolePipe);
    for (const wchar_t* name : names) {
        std::uint32_t error = 0;
        std::unique_ptr<platform::PipeListener> listener =
            platform::PipeListener::Create(name, options.instances, &error);
        const std::string utf8 = platform::ToUtf8(name, std::wcslen(name));
        if (!listener) {
            std::fprintf(stderr, "cmpexa-cmd-manager: cannot own pipe %s (error %u)\n",
                         utf8.c_str(), static_cast<unsigned>(error));
            return 1;
        }
        services.push_back({utf8, std::move(listener)});
    }

    std::vector<std::thread> threads;
    for (Service& s : services) {
        for (int i = 0; i < options.instances; ++i) {
            threads.emplace_back(ServeInstance, s.pipeUtf8.c_str(), std::ref(*s.listener),
                                 std::ref(output), saver.get());
        }
    }
    std::fprintf(stderr, "cmpexa-cmd-manager: listening\n");
    std::fflush(stderr);

    platform::WaitForStopSignal();
    for (Service& s : services) s.listener->Shutdown();
    for (std::thread& t : threads) t.join();
    return 0;
}
