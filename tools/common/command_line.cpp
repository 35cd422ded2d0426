#include "common/command_line.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "common/argument_bytes.h"
#include "common/msg_arguments.h"
#include "common/msg_elements.h"
#include "libUtilSerialization/cp_CCmdProtocolV2.h"
#include "libUtilSerialization/util_ipc_msg_buffer.h"
#include "platform/utf16.h"

namespace tools {
namespace {

// Body files from this size on are mapped, so that the line is read from the
// file a window at a time whatever the body's size; a smaller body is copied
// whole (its copy costs little).
constexpr std::int64_t kMapBodiesFrom = std::int64_t{1} << 20;

// One argument, escaped straight into the output.
void PutArgument(ChunkedOut& out, const unsigned char* bytes, std::size_t n,
                 const ArgumentBytes& source, std::vector<std::size_t>& ends) {
    if (source.IsTextArgument(bytes, n, &ends)) {
        out.Put("{\"text\": \"");
        source.PutText(out, bytes, ends);
    } else {
        out.Put("{\"hex\": \"");
        source.PutHex(out, bytes, n);
    }
    out.Put("\"}");
}

struct Header {
    std::uint32_t version = 0;
    CMD_CONTROL_BLOCK control = {};
    std::wstring command;
    std::wstring identity;
};

class Refused : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class Malformed : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The argument elements from the cursor on, through the library's element
// reader; Refused once they pass the bound.
void ReadArguments(CMsgSerializer& message, std::uint64_t maxBytes, MessageArguments* arguments) {
    if (!arguments->Read(message, maxBytes)) {
        throw Refused("the message is longer than the bound of " + std::to_string(maxBytes) +
                      " bytes (--max-message-size)");
    }
}

// A read the library refused, as a sentence: where it stood and why.
std::string ReadFailure(const CIPCMsgBufferException& e, std::uint32_t at) {
    const std::string place = " (" + platform::ToUtf8(e.GetErrorText()) + ", " +
                              platform::ToUtf8(e.m_strFile) + " line " + std::to_string(e.m_nLine) +
                              ")";
    if (e.GetErrorCode() == kBufferInvalid) return "the message holds no bytes to read" + place;
    return "the message is cut short: the read at byte " + std::to_string(at) +
           " runs past the end of its bytes" + place;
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
    if (message.BytesHeld() > maxBytes) {
        throw Refused("the message of " + std::to_string(message.BytesHeld()) +
                      " bytes is past the bound of " + std::to_string(maxBytes) +
                      " bytes (--max-message-size)");
    }
    // A body file holds a whole message of its own: its header must be one.
    // (Checked where the bytes are all held; a body read in refills is the
    // reading side's to check.)
    const std::fstream* stream = message.FileStream();
    const bool refills = stream != nullptr && stream->is_open();
    if (!refills && message.Data() != nullptr) {
        if (std::string why = WhyNotV2CommandMessage(message.Data(), message.BytesHeld());
            !why.empty()) {
            throw Malformed("the body file is " + why);
        }
    }
    const Header header = HeaderOf(message);
    MessageArguments arguments;
    ReadArguments(message, maxBytes, &arguments);
    const bool unfollowed = (header.control.flags & kFlagBodyInFile) != 0;
    const ArgumentBytes source(message);
    std::vector<std::size_t> ends;
    print([&](ChunkedOut& out) {
        PutLineHead(out, pipe, header);
        serialization::ElementReader reader = arguments.Reader();
        serialization::ElementView view;
        // A mapped body file rewritten since the check ends the list early.
        for (std::size_t i = 0; reader.Next(&view) == serialization::ElementStatus::kRead; ++i) {
            if (i > 0) out.Put(", ");
            if (unfollowed && i == 0) {
                PutBodyFileArgument(out, ElementData(view));
            } else {
                PutArgument(out, view.data(), view.size(), source, ends);
            }
        }
        out.Put(']');
    });
}

// Not followable: the header and the path as they came, if they are whole.
DecodeReport PrintPath(const char* pipe, const std::string& bytes, std::uint64_t maxBytes,
                       const std::string& why, const LinePrinter& print) {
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
        MessageArguments arguments;
        serialization::ElementView pathElement;
        if (!arguments.Read(message, maxBytes)) return {DecodeOutcome::kMalformed, why};
        serialization::ElementReader reader = arguments.Reader();
        if (reader.Next(&pathElement) != serialization::ElementStatus::kRead || !reader.AtEnd()) {
            return {DecodeOutcome::kMalformed, why};
        }
        const std::string path = ElementData(pathElement);
        print([&](ChunkedOut& out) {
            PutLineHead(out, pipe, header);
            PutBodyFileArgument(out, path);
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
    // Bytes that do not even begin as a command message are refused with the
    // reason, before the reading side makes up a header for them.
    if (std::string why = WhyNotV2CommandMessage(bytes); !why.empty()) {
        return {DecodeOutcome::kMalformed, why};
    }
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::string error;
    try {
        CMsgSerializer message(nullptr, kStorageMemory);
        message.MapBodyFilesFrom(kMapBodiesFrom);
        try {
            // Body files only from their sender.
            message.LoadFromBuffer(data, static_cast<std::uint32_t>(bytes.size()), sender);
            // A message in file form is short on the pipe and kept for the
            // fallback below; a long inline one need not be held twice.
            if (bytes.size() > kKeptForFallback) std::string().swap(bytes);
            PrintFollowed(pipe, message, maxBytes, print);
            return {DecodeOutcome::kPrinted, {}};
        } catch (const CIPCMsgBufferException& e) {
            error = ReadFailure(e, message.CursorPosition());
        }
    } catch (const Refused& e) {
        return {DecodeOutcome::kRefused, e.what()};
    } catch (const Malformed& e) {
        return {DecodeOutcome::kMalformed, e.what()};
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "unknown error";
    }
    return PrintPath(pipe, bytes, maxBytes, error, print);
}

}  // namespace tools
