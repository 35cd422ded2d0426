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
#include <stdexcept>
#include <string>
#include <vector>

#include "CmdAPI/libCmdAPIConsoleV2/cmdao2_OutputCmd.h"
#include "NIVRA/libCmdApiPexa/cmpexa_OutputCmd.h"
#include "common/cmdtool_entry.h"
#include "common/json_out.h"
#include "common/msg_save.h"
#include "common/pipe_server.h"
#include "common/tool_cli.h"
#include "libUtilSerialization/cp_CCmdProtocolV2.h"
#include "libUtilSerialization/util_ipc_msg_buffer.h"
#include "platform/byte_order.h"
#include "platform/env.h"
#include "platform/pipe_listener.h"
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

// ---- JSON ------------------------------------------------------------------

void AppendJsonString(std::string& out, const std::string& utf8) {
    tools::ChunkedOut chunks([&out](const char* data, std::size_t size) {
        out.append(data, size);
        return true;
    });
    tools::PutJsonString(chunks, utf8);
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
        i += tools::PrintableAsciiRun(bytes + i, text - i);  // the common case first
        if (i == text) break;
        const unsigned char c = bytes[i];
        if (c == 0x7F || (c < 0x20 && c != '\t' && c != '\n' && c != '\r')) return false;
        const std::size_t len = Utf8SequenceLength(bytes, text, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

// One argument, escaped straight into the output.
void PutArgument(tools::ChunkedOut& out, const unsigned char* bytes, std::size_t n) {
    if (IsPrintableNarrowString(bytes, n)) {
        out.Put("{\"text\": ");
        tools::PutJsonString(out, std::string_view(reinterpret_cast<const char*>(bytes), n - 1));
        out.Put('}');
    } else {
        out.Put("{\"hex\": \"");
        tools::PutHex(out, bytes, n);
        out.Put("\"}");
    }
}

// ---- decoding --------------------------------------------------------------

struct Header {
    std::uint32_t version = 0;
    CMD_CONTROL_BLOCK control = {};
    std::wstring command;
    std::wstring identity;
};

// Reads the elements after the header, the cursor standing at the first; for
// the short messages of the fallback path only.
std::vector<std::string> ReadArgumentElements(CMsgSerializer& message) {
    std::vector<std::string> elements;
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

std::uint32_t WordAt(const unsigned char* p) {
    return platform::LoadLE32(p);
}

// The argument elements after the header, each a 32-bit length and that many
// bytes, checked whole before anything is printed. They stay where the
// message holds them (its buffer or the mapped body file); only a message
// that must refill from its body file as it is read has them copied here.
struct ArgumentElements {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    std::string copied;
};

class Refused : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Checks the elements from the cursor on, with the library's own reads (and
// their errors) wherever the bytes are not all in hand.
ArgumentElements CheckArgumentElements(CMsgSerializer& message, std::uint64_t maxBytes) {
    ArgumentElements out;
    const std::uint32_t start = message.m_dwCurPos;
    bool copying = false;
    while (message.m_dwCurPos < message.m_dwBytesUsed || message.Refill(4)) {
        if (!copying) {
            const std::uint32_t at = message.m_dwCurPos;
            const std::uint32_t held = message.m_dwBytesUsed - at;
            if (message.m_pData != nullptr && held >= 4) {
                const std::uint32_t length = WordAt(message.m_pData + at);
                if (length <= held - 4) {
                    message.m_dwCurPos = at + 4 + length;
                    continue;
                }
            }
            // The rest must come from the body file, or the message is cut
            // short: keep what was checked before the buffer changes.
            copying = true;
            out.copied.assign(reinterpret_cast<const char*>(message.m_pData + start), at - start);
        }
        const std::uint32_t length = message.PeekLength();
        unsigned char* payload = nullptr;
        static_cast<CIPCMsgBuffer&>(message) >> payload;  // throws past the end
        if (out.copied.size() + 4 + std::uint64_t{length} > maxBytes) {
            throw Refused("the message is longer than the bound of " + std::to_string(maxBytes) +
                          " bytes (--max-message-size)");
        }
        const unsigned char word[4] = {
            static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
            static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
        out.copied.append(reinterpret_cast<const char*>(word), 4);
        if (length != 0) out.copied.append(reinterpret_cast<const char*>(payload), length);
    }
    if (copying) {
        out.data = reinterpret_cast<const unsigned char*>(out.copied.data());
        out.size = out.copied.size();
    } else {
        out.data = message.m_pData + start;
        out.size = message.m_dwCurPos - start;
    }
    return out;
}

std::string Utf8(const std::wstring& text) {
    return platform::ToUtf8(text);
}

void PutLineHead(tools::ChunkedOut& out, const char* pipe, const Header& header) {
    out.Put("{\"pipe\": ");
    tools::PutJsonString(out, pipe);
    out.Put(", \"command\": ");
    tools::PutJsonString(out, Utf8(header.command));
    out.Put(", \"identity\": ");
    tools::PutJsonString(out, Utf8(header.identity));
    out.Put(", \"version\": " + std::to_string(header.version));
    out.Put(", \"flags\": " + std::to_string(header.control.flags));
    out.Put(", \"result\": " + std::to_string(header.control.resultCode));
    out.Put(", \"arguments\": [");
}

// The path element of a message in file form, as sent.
std::string BodyFileArgument(const std::string& pathElement) {
    std::u16string units = platform::Utf16LeUnits(pathElement.data(), pathElement.size());
    while (!units.empty() && units.back() == u'\0') units.pop_back();
    std::string out = "{\"bodyFile\": ";
    AppendJsonString(out, Utf8(platform::FromUtf16(units.data(), units.size())));
    return out + '}';
}

// The pipe bytes of a message in file form: its header and one path element.
constexpr std::size_t kKeptForFallback = 64 * 1024;

// Writes one line's JSON (no newline) to the output given.
using LineWriter = std::function<void(tools::ChunkedOut&)>;

// ---- output ----------------------------------------------------------------

class Output {
  public:
    explicit Output(const Options& options) : m_limit(options.maxMessages) {
        if (!options.outFile.empty()) {
            m_file = platform::OpenFileStreamAt(platform::FromUtf8(options.outFile).c_str(),
                                                std::ios::out | std::ios::app | std::ios::binary);
        }
    }
    bool Ok() const { return !m_file || m_file->is_open(); }

    // Prints one line, streamed in chunks, unless the limit is reached; asks
    // the service to stop once it is. Lines never interleave.
    void Print(const LineWriter& write) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_limit > 0 && m_count >= m_limit) return;
        {
            tools::ChunkedOut out(Sink());
            write(out);
            out.Put('\n');
        }
        if (m_file) {
            m_file->flush();
        } else {
            std::fflush(stdout);
        }
        ++m_count;
        if (m_limit > 0 && m_count >= m_limit) platform::RequestStop();
    }

  private:
    tools::ChunkedOut::Sink Sink() {
        if (!m_file) return tools::StreamSink(stdout);
        std::fstream* file = m_file.get();
        return [file](const char* data, std::size_t size) {
            file->write(data, static_cast<std::streamsize>(size));
            return file->good();
        };
    }

    std::mutex m_mutex;
    std::unique_ptr<std::fstream> m_file;
    long long m_limit;
    long long m_count = 0;
};

// Decodes one message with the library's reading side and prints it. When the
// message names a body file that cannot be followed, the reading side raises;
// the message is then read again without following it, and the path is
// printed instead; *error then says why.
enum class Outcome { kPrinted, kPrintedPath, kRefused, kMalformed };

Outcome DecodeAndPrint(const char* pipe, std::string& bytes, const platform::SenderIdentity& sender,
                       std::uint64_t maxBytes, Output& output, std::string& error) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    auto size = static_cast<std::uint32_t>(bytes.size());
    try {
        CMsgSerializer message(nullptr, kStorageMemory);
        message.LoadFromBuffer(data, size, sender);  // body files only from their sender
        // A message in file form is short on the pipe and kept for the
        // fallback below; a long inline one need not be held twice.
        if (bytes.size() > kKeptForFallback) std::string().swap(bytes);
        if (message.m_dwBytesUsed > maxBytes) {
            throw Refused("the message of " + std::to_string(message.m_dwBytesUsed) +
                          " bytes is past the bound of " + std::to_string(maxBytes) +
                          " bytes (--max-message-size)");
        }
        const Header header{message.m_dwVersion, message.m_controlBlock, message.m_strCmdName,
                            message.m_strIdentity};
        const ArgumentElements elements = CheckArgumentElements(message, maxBytes);
        const bool unfollowed = (header.control.flags & kFlagBodyInFile) != 0;
        output.Print([&](tools::ChunkedOut& out) {
            PutLineHead(out, pipe, header);
            std::size_t at = 0;
            for (std::size_t i = 0; elements.size - at >= 4; ++i) {
                const std::uint32_t length = WordAt(elements.data + at);
                // Checked before, but a mapped body file may change meanwhile.
                if (length > elements.size - at - 4) break;
                const unsigned char* payload = elements.data + at + 4;
                at += 4 + std::size_t{length};
                if (i > 0) out.Put(", ");
                if (unfollowed && i == 0) {
                    out.Put(BodyFileArgument(
                        std::string(reinterpret_cast<const char*>(payload), length)));
                } else {
                    PutArgument(out, payload, length);
                }
            }
            out.Put("]}");
        });
        return Outcome::kPrinted;
    } catch (const Refused& e) {
        error = e.what();
        return Outcome::kRefused;
    } catch (const OS::CException& e) {
        error = Utf8(e.GetDescription());
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "unknown error";
    }

    // Not followable: the header and the path as they came, if they are whole.
    data = reinterpret_cast<const unsigned char*>(bytes.data());
    size = static_cast<std::uint32_t>(bytes.size());
    try {
        CMsgSerializer message(nullptr, kStorageMemory);
        unsigned char* copy = CAccBuffer::AllocateStorage(size == 0 ? 1 : size);
        if (copy == nullptr) return Outcome::kMalformed;
        if (size > 0) std::memcpy(copy, data, size);
        message.AttachBuffer(copy, size);  // never follows a body file
        if ((message.m_controlBlock.flags & kFlagBodyInFile) == 0) return Outcome::kMalformed;
        const Header header{message.m_dwVersion, message.m_controlBlock, message.m_strCmdName,
                            message.m_strIdentity};
        const std::vector<std::string> elements = ReadArgumentElements(message);
        if (elements.size() != 1) return Outcome::kMalformed;
        const std::string path = BodyFileArgument(elements[0]);
        output.Print([&](tools::ChunkedOut& out) {
            PutLineHead(out, pipe, header);
            out.Put(path);
            out.Put("]}");
        });
        return Outcome::kPrintedPath;
    } catch (...) {
        return Outcome::kMalformed;
    }
}

// ---- service ---------------------------------------------------------------

void ReportError(const char* pipe, const std::string& what) {
    std::fprintf(stderr, "cmpexa-cmd-manager: %s: malformed message skipped: %s\n", pipe,
                 what.c_str());
    std::fflush(stderr);
}

void ReportDropped(const char* pipe, const std::string& why) {
    std::fprintf(stderr, "cmpexa-cmd-manager: %s: connection dropped: %s\n", pipe, why.c_str());
    std::fflush(stderr);
}

void ReportSave(const char* pipe, const std::string& why) {
    std::fprintf(stderr, "cmpexa-cmd-manager: %s: not saved: %s\n", pipe, why.c_str());
    std::fflush(stderr);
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
    std::string& message = received.bytes;
    if (message.empty()) return;  // a connect with nothing written
    const platform::SenderIdentity& from = received.sender;
    // Before decoding: the reading side deletes the body file.
    if (std::string why; saver != nullptr && !saver->Save(message, from, &why)) {
        ReportSave(pipe, why);
    }
    std::string error;
    switch (DecodeAndPrint(pipe, message, from, maxBytes, output, error)) {
        case Outcome::kPrinted:
            break;
        case Outcome::kPrintedPath:
            std::fprintf(stderr,
                         "cmpexa-cmd-manager: %s: body file not read, its path printed: %s\n", pipe,
                         error.c_str());
            std::fflush(stderr);
            break;
        case Outcome::kRefused:
            std::fprintf(stderr, "cmpexa-cmd-manager: %s: message refused: %s\n", pipe,
                         error.c_str());
            std::fflush(stderr);
            break;
        case Outcome::kMalformed:
            ReportError(pipe, error.empty() ? "not a V2 command message" : error);
            break;
    }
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
    Output output(options);
    if (!output.Ok()) {
        tools::Complain(kProgram, "cannot open " + options.outFile + " for appending (" +
                                      tools::SystemErrorPhrase(platform::LastError()) + ")");
        return tools::kExitNotDone;
    }
    std::unique_ptr<tools::MessageSaver> saver;
    if (!options.saveDir.empty()) {
        saver = std::make_unique<tools::MessageSaver>(options.saveDir);
        if (!saver->Ok()) {
            tools::Complain(kProgram, "cannot make " + options.saveDir);
            return tools::kExitNotDone;
        }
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

    const auto maxBytes = static_cast<std::uint64_t>(options.maxMessageBytes);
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
                    ReportError(pipe, e.what());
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
