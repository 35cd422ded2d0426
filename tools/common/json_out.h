// Writing JSON text straight to an output in chunks, so that a large value
// is escaped piece by piece instead of being built whole in memory.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string_view>
#include <vector>

namespace tools {

// Collects bytes in a buffer and hands each full buffer to the sink. The
// buffer starts at kFirstChunk (or chunkSize when smaller) and doubles with
// every full one up to chunkSize, so that a short line costs no large buffer
// and a long one is written in large blocks. Not copyable; one thread at a
// time.
class ChunkedOut {
  public:
    static constexpr std::size_t kFirstChunk = 64 * 1024;
    // The sink writes the bytes it is given; false when it could not.
    using Sink = std::function<bool(const char* data, std::size_t size)>;
    explicit ChunkedOut(Sink sink, std::size_t chunkSize = kFirstChunk);
    ChunkedOut(const ChunkedOut&) = delete;
    ChunkedOut& operator=(const ChunkedOut&) = delete;
    ~ChunkedOut();

    void Put(char c) {
        if (m_used == m_buffer.size()) Drain();
        m_buffer[m_used++] = c;
    }
    void Put(std::string_view text);
    // Room for n bytes to be written in place and then kept with Commit; null
    // when the chunks are smaller than n (then Put them).
    char* Reserve(std::size_t n) {
        if (m_buffer.size() < n) return nullptr;
        if (m_buffer.size() - m_used < n) Drain();
        return m_buffer.data() + m_used;
    }
    void Commit(std::size_t n) { m_used += n; }
    // Bytes made elsewhere: a large piece goes to the sink as it is, after
    // what is buffered, instead of being copied; a small one is put.
    void PutMade(std::string_view bytes);
    // Hands what is buffered to the sink. False when any write failed.
    bool Flush();

  private:
    // Hands the buffer over because it is full, and lets it grow.
    void Drain();
    void HandOver();

    Sink m_sink;
    std::size_t m_chunkSize;
    std::vector<char> m_buffer;
    std::size_t m_used = 0;
    bool m_ok = true;
};

// A JSON string (quotes included) of UTF-8: '"' and '\' escaped, \n \r \t as
// such, and every other character that a screen must not show raw
// (MustEscapeForDisplay: C0, DEL, C1, the bidirectional and invisible
// formatting controls) as \uXXXX. Bytes that do not form a well-formed
// sequence are passed through as they are.
void PutJsonString(ChunkedOut& out, std::string_view utf8);
// The same without the quotes, for a string written piece by piece: pieces
// must be cut where no UTF-8 sequence is split.
void PutJsonChars(ChunkedOut& out, std::string_view utf8);

// How many bytes from p on are printable ASCII (0x20 to 0x7E).
std::size_t PrintableAsciiRun(const unsigned char* p, std::size_t n);

// Whether the bytes read as text: well-formed UTF-8 (no overlong forms,
// surrogates or values past U+10FFFF) with no zero and no control character
// but tab and line ends.
bool IsText(const unsigned char* p, std::size_t n);

// Lowercase hex digits of the bytes, two per byte, no quotes.
void PutHex(ChunkedOut& out, const unsigned char* bytes, std::size_t n);

// A sink that writes to a C stream (and flushes nothing).
ChunkedOut::Sink StreamSink(std::FILE* stream);

}  // namespace tools
