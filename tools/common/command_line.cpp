#include "common/command_line.h"

#include <cstring>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "common/command_header_check.h"
#include "libUtilSerialization/cp_CCmdProtocolV2.h"
#include "libUtilSerialization/util_ipc_msg_buffer.h"
#include "platform/byte_order.h"
#include "platform/utf16.h"

namespace tools {
namespace {

// One argument, escaped straight into the output.
void PutArgument(ChunkedOut& out, const unsigned char* bytes, std::size_t n) {
    if (n != 0 && bytes[n - 1] == 0 && IsText(bytes, n - 1)) {
        out.Put("{\"text\": ");
        PutJsonString(out, std::string_view(reinterpret_cast<const char*>(bytes), n - 1));
        out.Put('}');
    } else {
        out.Put("{\"hex\": \"");
        PutHex(out, bytes, n);
        out.Put("\"}");
    }
}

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

class Malformed : public std::runtime_error {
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

void PutLineHead(ChunkedOut& out, const char* pipe, const Header& header) {
    out.Put("{\"pipe\": ");
    PutJsonString(out, pipe);
    out.Put(", \"command\": ");
    PutJsonString(out, Utf8(header.command));
    out.Put(", \"identity\": ");
    PutJsonString(out, Utf8(header.identity));
    out.Put(", \"version\": " + std::to_string(header.version));
    out.Put(", \"flags\": " + std::to_string(header.control.flags));
    out.Put(", \"result\": " + std::to_string(header.control.resultCode));
    out.Put(", \"arguments\": [");
}

// The path element of a message in file form, as sent.
void PutBodyFileArgument(ChunkedOut& out, const std::string& pathElement) {
    std::u16string units = platform::Utf16LeUnits(pathElement.data(), pathElement.size());
    while (!units.empty() && units.back() == u'\0') units.pop_back();
    out.Put("{\"bodyFile\": ");
    PutJsonString(out, Utf8(platform::FromUtf16(units.data(), units.size())));
    out.Put('}');
}

// The pipe bytes of a message in file form: its header and one path element.
constexpr std::size_t kKeptForFallback = 64 * 1024;

Header HeaderOf(const CMsgSerializer& message) {
    return Header{message.m_dwVersion, message.m_controlBlock, message.m_strCmdName,
                  message.m_strIdentity};
}

void PrintFollowed(const char* pipe, CMsgSerializer& message, std::uint64_t maxBytes,
                   const LinePrinter& print) {
    if (message.m_dwBytesUsed > maxBytes) {
        throw Refused("the message of " + std::to_string(message.m_dwBytesUsed) +
                      " bytes is past the bound of " + std::to_string(maxBytes) +
                      " bytes (--max-message-size)");
    }
    // A body file holds a whole message of its own: its header must be one.
    if (std::string why = CommandHeaderProblem(message.m_pData, message.m_dwBytesUsed);
        !why.empty()) {
        throw Malformed("the body file is not a V2 command message: " + why);
    }
    const Header header = HeaderOf(message);
    const ArgumentElements elements = CheckArgumentElements(message, maxBytes);
    const bool unfollowed = (header.control.flags & kFlagBodyInFile) != 0;
    print([&](ChunkedOut& out) {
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
                PutBodyFileArgument(out,
                                    std::string(reinterpret_cast<const char*>(payload), length));
            } else {
                PutArgument(out, payload, length);
            }
        }
        out.Put(']');
    });
}

// Not followable: the header and the path as they came, if they are whole.
DecodeReport PrintPath(const char* pipe, const std::string& bytes, const std::string& why,
                       const LinePrinter& print) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto size = static_cast<std::uint32_t>(bytes.size());
    try {
        CMsgSerializer message(nullptr, kStorageMemory);
        unsigned char* copy = CAccBuffer::AllocateStorage(size == 0 ? 1 : size);
        if (copy == nullptr) return {DecodeOutcome::kMalformed, why};
        if (size > 0) std::memcpy(copy, data, size);
        message.AttachBuffer(copy, size);  // never follows a body file
        if ((message.m_controlBlock.flags & kFlagBodyInFile) == 0) {
            return {DecodeOutcome::kMalformed, why};
        }
        const Header header = HeaderOf(message);
        const std::vector<std::string> elements = ReadArgumentElements(message);
        if (elements.size() != 1) return {DecodeOutcome::kMalformed, why};
        print([&](ChunkedOut& out) {
            PutLineHead(out, pipe, header);
            PutBodyFileArgument(out, elements[0]);
            out.Put(']');
        });
        return {DecodeOutcome::kPrintedPath, why};
    } catch (...) {
        return {DecodeOutcome::kMalformed, why};
    }
}

}  // namespace

DecodeReport DecodeCommandMessage(const char* pipe, std::string& bytes,
                                  const platform::SenderIdentity& sender, std::uint64_t maxBytes,
                                  const LinePrinter& print) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    if (std::string why = CommandHeaderProblem(data, bytes.size()); !why.empty()) {
        return {DecodeOutcome::kMalformed, "not a V2 command message: " + why};
    }
    std::string error;
    try {
        CMsgSerializer message(nullptr, kStorageMemory);
        // Body files only from their sender.
        message.LoadFromBuffer(data, static_cast<std::uint32_t>(bytes.size()), sender);
        // A message in file form is short on the pipe and kept for the
        // fallback below; a long inline one need not be held twice.
        if (bytes.size() > kKeptForFallback) std::string().swap(bytes);
        PrintFollowed(pipe, message, maxBytes, print);
        return {DecodeOutcome::kPrinted, {}};
    } catch (const Refused& e) {
        return {DecodeOutcome::kRefused, e.what()};
    } catch (const Malformed& e) {
        return {DecodeOutcome::kMalformed, e.what()};
    } catch (const OS::CException& e) {
        error = Utf8(e.GetDescription());
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "unknown error";
    }
    return PrintPath(pipe, bytes, error, print);
}

}  // namespace tools
