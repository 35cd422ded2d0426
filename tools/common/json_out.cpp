#include "common/json_out.h"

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

// Bytes that a JSON string cannot hold as they are.
constexpr bool NeedsEscape(unsigned char c) {
    return c < 0x20 || c == '"' || c == '\\';
}

}  // namespace

void PutJsonString(ChunkedOut& out, std::string_view utf8) {
    static const char* const kHex = "0123456789abcdef";
    out.Put('"');
    std::size_t run = 0;  // start of the bytes that go out unchanged
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (!NeedsEscape(c)) continue;
        out.Put(utf8.substr(run, i - run));
        run = i + 1;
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
    out.Put(utf8.substr(run));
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
