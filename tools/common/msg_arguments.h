// The argument elements of a loaded command message, for the command
// manager's output: checked with the library's one element reader, then
// read again with it to print.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "libUtilSerialization/cp_CCmdProtocolV2.h"

namespace tools {

// The elements from a message's cursor to its end, checked whole. They stay
// where the message holds them (its buffer or a mapped body file); only a
// message that refills from its body file as it is read has them copied
// here, as a refill moves the bytes. Reader() reads them again through the
// element reader, so that a body file rewritten meanwhile can cut the second
// reading short but never make it read past the bytes. Valid while the
// message is not changed and this object lives.
class MessageArguments {
  public:
    // Checks them all. Throws the reader's CIPCMsgBufferException for an
    // element cut short; false once more than maxBytes (length words
    // included) have been read.
    bool Read(CMsgSerializer& message, std::uint64_t maxBytes) {
        m_copied.clear();
        const std::uint32_t start = message.CursorPosition();
        const std::fstream* stream = message.FileStream();
        const bool refills = stream != nullptr && stream->is_open();
        std::uint64_t bytes = 0;
        while (message.HasUnreadBytes()) {
            const serialization::ElementView view = message.ReadElementView();
            bytes += 4 + std::uint64_t{view.size()};
            if (bytes > maxBytes) return false;
            if (refills) AppendElement(view);
        }
        if (refills) {
            m_data = reinterpret_cast<const unsigned char*>(m_copied.data());
            m_size = m_copied.size();
        } else {
            m_data = message.Data() != nullptr ? message.Data() + start : nullptr;
            m_size = message.CursorPosition() - start;
        }
        return true;
    }

    serialization::ElementReader Reader() const { return {m_data, m_size}; }

  private:
    void AppendElement(serialization::ElementView view) {
        const auto length = static_cast<std::uint32_t>(view.size());
        for (int i = 0; i < 4; ++i) m_copied += static_cast<char>(length >> (8 * i));
        m_copied.append(reinterpret_cast<const char*>(view.data()), view.size());
    }

    const unsigned char* m_data = nullptr;
    std::size_t m_size = 0;
    std::string m_copied;
};

}  // namespace tools
