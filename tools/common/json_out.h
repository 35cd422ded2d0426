// Writing JSON text straight to an output in chunks, so that a large value
// is escaped piece by piece instead of being built whole in memory.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string_view>
#include <vector>

namespace tools {

// Collects bytes in a fixed buffer and hands each full buffer to the sink.
// Not copyable; one thread at a time.
class ChunkedOut {
  public:
    // The sink writes the bytes it is given; false when it could not.
    using Sink = std::function<bool(const char* data, std::size_t size)>;
    explicit ChunkedOut(Sink sink, std::size_t chunkSize = 64 * 1024);
    ChunkedOut(const ChunkedOut&) = delete;
    ChunkedOut& operator=(const ChunkedOut&) = delete;
    ~ChunkedOut();

    void Put(char c) {
        if (m_used == m_buffer.size()) Drain();
        m_buffer[m_used++] = c;
    }
    void Put(std::string_view text);
    // Hands what is buffered to the sink. False when any write failed.
    bool Flush();

  private:
    void Drain();

    Sink m_sink;
    std::vector<char> m_buffer;
    std::size_t m_used = 0;
    bool m_ok = true;
};

// A JSON string (quotes included) of well-formed UTF-8: '"' and '\' escaped,
// \n \r \t as such, other characters below U+0020 as \u00XX.
void PutJsonString(ChunkedOut& out, std::string_view utf8);

// How many bytes from p on are printable ASCII (0x20 to 0x7E).
std::size_t PrintableAsciiRun(const unsigned char* p, std::size_t n);

// Lowercase hex digits of the bytes, two per byte, no quotes.
void PutHex(ChunkedOut& out, const unsigned char* bytes, std::size_t n);

// A sink that writes to a C stream (and flushes nothing).
ChunkedOut::Sink StreamSink(std::FILE* stream);

}  // namespace tools
