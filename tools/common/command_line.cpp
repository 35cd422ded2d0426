#include "common/command_line.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "common/msg_arguments.h"
#include "common/msg_elements.h"
#include "libUtilSerialization/cp_CCmdProtocolV2.h"
#include "libUtilSerialization/util_ipc_msg_buffer.h"
#include "platform/file_mapping.h"
#include "platform/utf16.h"

namespace tools {
namespace {

// Large arguments are scanned and written in windows of this size, so that
// the pages of a mapped body file can be let go behind them.
constexpr std::size_t kWindow = std::size_t{4} << 20;

// Lets go of the pages of a mapped body file once they are printed; does
// nothing for bytes that are not in the view (memory the message owns).
class ViewPages {
  public:
    explicit ViewPages(const CMsgSerializer& message)
        : m_begin(static_cast<const unsigned char*>(message.ResultView())),
          m_size(m_begin != nullptr ? static_cast<std::size_t>(message.ResultFileSize()) : 0) {}

    // Read: let go.
    void Done(const unsigned char* from, std::size_t size) const {
        if (InView(from, size)) platform::ReleaseViewPages(from, size);
    }

  private:
    bool InView(const unsigned char* from, std::size_t size) const {
        return m_begin != nullptr && from >= m_begin && size <= m_size &&
               static_cast<std::size_t>(from - m_begin) <= m_size - size;
    }

    const unsigned char* m_begin;
    std::size_t m_size;
};

// The end of the window that starts at `at`: kWindow on, moved back so that no
// UTF-8 sequence is cut (continuation bytes are 10xxxxxx).
std::size_t WindowEnd(const unsigned char* bytes, std::size_t n, std::size_t at) {
    if (n - at <= kWindow) return n;
    std::size_t end = at + kWindow;
    for (int k = 0; k < 3 && (bytes[end] & 0xC0) == 0x80; ++k) --end;
    return end;
}

bool IsTextArgument(const unsigned char* bytes, std::size_t n, const ViewPages& pages) {
    if (n == 0 || bytes[n - 1] != 0) return false;
    const std::size_t text = n - 1;
    for (std::size_t at = 0; at < text;) {
        const std::size_t end = WindowEnd(bytes, text, at);
        const bool ok = IsText(bytes + at, end - at);
        pages.Done(bytes + at, end - at);
        if (!ok) return false;
        at = end;
    }
    return true;
}

// One argument, escaped straight into the output.
void PutArgument(ChunkedOut& out, const unsigned char* bytes, std::size_t n,
                 const ViewPages& pages) {
    if (IsTextArgument(bytes, n, pages)) {
        out.Put("{\"text\": \"");
        for (std::size_t at = 0; at < n - 1;) {
            const std::size_t end = WindowEnd(bytes, n - 1, at);
            PutJsonChars(out,
                         std::string_view(reinterpret_cast<const char*>(bytes + at), end - at));
            pages.Done(bytes + at, end - at);
            at = end;
        }
        out.Put("\"}");
    } else {
        out.Put("{\"hex\": \"");
        for (std::size_t at = 0; at < n; at += kWindow) {
            const std::size_t take = std::min(kWindow, n - at);
            PutHex(out, bytes + at, take);
            pages.Done(bytes + at, take);
        }
        out.Put("\"}");
    }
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
    const ViewPages pages(message);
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
                PutArgument(out, view.data(), view.size(), pages);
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
