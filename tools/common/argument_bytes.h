// The bytes of a decoded message's arguments, taken a window at a time for
// the text check and the print. Bytes of a mapped body file are read from the
// file into small buffers, so that the mapping's pages are never brought in
// (its size costs no memory, and no page is faulted in twice); bytes the
// message holds in memory are used in place. An argument of many windows is
// checked and escaped on a few threads, its windows written in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/json_out.h"
#include "platform/handle.h"

class CMsgSerializer;

namespace tools {

class ArgumentBytes {
  public:
    // Windows are cut on a grid of this many bytes.
    static constexpr std::size_t kWindow = 256 * 1024;
    // An argument of at least this many windows is done on threads.
    static constexpr std::size_t kThreadedWindows = 4;
    // Threads for one argument, at most.
    static constexpr std::size_t kMaxThreads = 4;

    explicit ArgumentBytes(const CMsgSerializer& message);

    // Whether the n bytes at bytes read as text (IsText) with their last
    // byte a zero, the zero left out; where each text window ends in *ends
    // (for PutText).
    bool IsTextArgument(const unsigned char* bytes, std::size_t n,
                        std::vector<std::size_t>* ends) const;
    // The text IsTextArgument passed, escaped (PutJsonChars), window by window.
    void PutText(ChunkedOut& out, const unsigned char* bytes,
                 const std::vector<std::size_t>& ends) const;
    // The n bytes at bytes in hex (PutHex), window by window.
    void PutHex(ChunkedOut& out, const unsigned char* bytes, std::size_t n) const;

  private:
    // Some bytes of an argument, in a caller's buffer (read from the file) or
    // in place (in memory, or the mapping's when the read failed).
    struct Piece {
        std::span<const unsigned char> bytes;
        bool mapped = false;  // its pages are let go once it was used
    };
    // Whether window k of the n text bytes at bytes reads as text, and where
    // it ends (cut so that it splits no UTF-8 sequence).
    struct TextWindow {
        bool text = false;
        std::size_t end = 0;
    };
    TextWindow CheckWindow(const unsigned char* bytes, std::size_t n, std::size_t k,
                           std::vector<unsigned char>& buffer) const;
    Piece Take(const unsigned char* from, std::size_t size,
               std::vector<unsigned char>& buffer) const;
    static void Done(const Piece& piece);
    bool InView(const unsigned char* from, std::size_t size) const;
    bool Read(const unsigned char* from, std::size_t size,
              std::vector<unsigned char>& buffer) const;
    // How many windows a job on a thread takes, and the room its bytes are
    // expected to need.
    struct MadeSize {
        std::size_t windows;
        std::size_t bytes;
    };
    // Runs put(out, window, buffer) for windows 0 .. count-1 in order, on
    // threads when they are many.
    template <typename PutWindow>
    void PutWindows(ChunkedOut& out, std::size_t count, const MadeSize& size,
                    const PutWindow& put) const;

    const unsigned char* m_begin;
    std::size_t m_size;
    platform::Handle m_file;
};

}  // namespace tools
