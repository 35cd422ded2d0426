#include "common/json_out.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

namespace tools {

ChunkedOut::ChunkedOut(Sink sink, std::size_t chunkSize)
    : m_sink(std::move(sink)), m_buffer(chunkSize > 16 ? chunkSize : 16) {}

ChunkedOut::~ChunkedOut() {
    Flush();
}

void ChunkedOut::Put(std::string_view text) {
    while (!text.empty()) {
        if (m_used == m_buffer.size()) Drain();
        const std::size_t n = std::min(text.size(), m_buffer.size() - m_used);
        std::memcpy(m_buffer.data() + m_used, text.data(), n);
        m_used += n;
        text.remove_prefix(n);
    }
}

void ChunkedOut::Drain() {
    if (m_used != 0 && m_ok) m_ok = m_sink(m_buffer.data(), m_used);
    m_used = 0;
}

bool ChunkedOut::Flush() {
    Drain();
    return m_ok;
}

namespace {

// Whole 64-byte blocks first, each tested with a plain loop over its bytes
// that the compiler turns into vector compares; the rest byte by byte.
constexpr std::size_t kBlock = 64;

// Bytes that a JSON string cannot hold as they are.
constexpr bool NeedsEscape(unsigned char c) {
    return c < 0x20 || c == '"' || c == '\\';
}

bool BlockNeedsEscape(const unsigned char* p) {
    unsigned char any = 0;
    for (std::size_t k = 0; k < kBlock; ++k) {
        const unsigned char c = p[k];
        any |= static_cast<unsigned char>((c < 0x20) | (c == '"') | (c == '\\'));
    }
    return any != 0;
}

bool BlockHasNonPrintable(const unsigned char* p) {
    unsigned char any = 0;
    for (std::size_t k = 0; k < kBlock; ++k) {
        const unsigned char c = p[k];
        any |= static_cast<unsigned char>((c < 0x20) | (c > 0x7E));
    }
    return any != 0;
}

// How many bytes from p on need no escape.
std::size_t PlainRun(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
    while (n - i >= kBlock && !BlockNeedsEscape(p + i)) i += kBlock;
    while (i < n && !NeedsEscape(p[i])) ++i;
    return i;
}

}  // namespace

std::size_t PrintableAsciiRun(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
    while (n - i >= kBlock && !BlockHasNonPrintable(p + i)) i += kBlock;
    while (i < n && p[i] >= 0x20 && p[i] < 0x7F) ++i;
    return i;
}

void PutJsonString(ChunkedOut& out, std::string_view utf8) {
    static const char* const kHex = "0123456789abcdef";
    const auto* bytes = reinterpret_cast<const unsigned char*>(utf8.data());
    out.Put('"');
    std::size_t i = 0;
    while (i < utf8.size()) {
        const std::size_t run = PlainRun(bytes + i, utf8.size() - i);
        out.Put(utf8.substr(i, run));
        i += run;
        if (i == utf8.size()) break;
        const unsigned char c = bytes[i++];
        switch (c) {
            case '"':
                out.Put("\\\"");
                break;
            case '\\':
                out.Put("\\\\");
                break;
            case '\n':
                out.Put("\\n");
                break;
            case '\r':
                out.Put("\\r");
                break;
            case '\t':
                out.Put("\\t");
                break;
            default: {
                const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0F]};
                out.Put(std::string_view(escape, sizeof(escape)));
            }
        }
    }
    out.Put('"');
}

void PutHex(ChunkedOut& out, const unsigned char* bytes, std::size_t n) {
    static const char* const kHex = "0123456789abcdef";
    char piece[512];
    while (n > 0) {
        const std::size_t take = std::min<std::size_t>(n, sizeof(piece) / 2);
        for (std::size_t i = 0; i < take; ++i) {
            piece[2 * i] = kHex[bytes[i] >> 4];
            piece[2 * i + 1] = kHex[bytes[i] & 0x0F];
        }
        out.Put(std::string_view(piece, 2 * take));
        bytes += take;
        n -= take;
    }
}

ChunkedOut::Sink StreamSink(std::FILE* stream) {
    return [stream](const char* data, std::size_t size) {
        return std::fwrite(data, 1, size, stream) == size;
    };
}

}  // namespace tools
