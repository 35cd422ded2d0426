#include "common/json_out.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "common/display_text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#include <tmmintrin.h>
// Runs of short escapes are widened with a byte shuffle where the processor
// has one; the build's baseline (SSE2) has none, so it is chosen at run time.
#define CMPEXA_SHUFFLE_ESCAPES 1
#endif
#endif

namespace tools {

ChunkedOut::ChunkedOut(Sink sink, std::size_t chunkSize)
    : m_sink(std::move(sink)),
      m_chunkSize(chunkSize > 16 ? chunkSize : 16),
      m_buffer(std::min(m_chunkSize, kFirstChunk)) {}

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

void ChunkedOut::PutMade(std::string_view bytes) {
    if (bytes.size() < kFirstChunk) {
        Put(bytes);
        return;
    }
    HandOver();
    if (m_ok) m_ok = m_sink(bytes.data(), bytes.size());
}

void ChunkedOut::HandOver() {
    if (m_used != 0 && m_ok) m_ok = m_sink(m_buffer.data(), m_used);
    m_used = 0;
}

void ChunkedOut::Drain() {
    HandOver();
    if (m_buffer.size() < m_chunkSize) {
        m_buffer = std::vector<char>(std::min(m_chunkSize, 2 * m_buffer.size()));
    }
}

bool ChunkedOut::Flush() {
    HandOver();
    return m_ok;
}

namespace {

// The scans look at whole 64-byte blocks, each turned into a mask with one
// bit per byte that needs a closer look, and then visit only the set bits:
// text with a line end every few bytes stays in the vector loop.
constexpr std::size_t kBlock = 64;
constexpr const char* kHex = "0123456789abcdef";

// Lead bytes of the only multi-byte characters a screen must not show raw:
// C1 (C2 80-9F), U+061C (D8 9C), U+200E-U+2069 (E2 ..), U+FEFF (EF BB BF).
constexpr bool IsDisplayLead(unsigned char c) {
    return c == 0xC2 || c == 0xD8 || c == 0xE2 || c == 0xEF;
}

// Bytes that PutJsonString must look at: those JSON cannot hold raw, DEL,
// and the leads above.
constexpr bool NeedsLook(unsigned char c) {
    return c < 0x20 || c == '"' || c == '\\' || c == 0x7F || IsDisplayLead(c);
}

// Bytes that IsText must look at: controls but tab and line ends, DEL, and
// everything past ASCII.
constexpr bool NeedsTextLook(unsigned char c) {
    return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c >= 0x7F;
}

// Bytes that end a PrintableAsciiRun.
constexpr bool EndsPrintable(unsigned char c) {
    return c < 0x20 || c > 0x7E;
}

#if defined(__SSE2__)

// The mask of a block: bit k set when byte k is picked, 16 bytes at a time.
template <typename Pick>
inline std::uint64_t Gather(const unsigned char* p, Pick pick) {
    std::uint64_t mask = 0;
    for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        mask |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(pick(v))))
                << (16 * k);
    }
    return mask;
}

inline __m128i Below20(__m128i v) {
    // Unsigned c < 0x20: min(c, 0x1F) == c.
    return _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
}

inline __m128i Eq(__m128i v, char c) {
    return _mm_cmpeq_epi8(v, _mm_set1_epi8(c));
}

inline __m128i AtLeast7F(__m128i v) {
    // Unsigned c >= 0x7F: max(c, 0x7F) == c.
    return _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x7F)), v);
}

inline __m128i LookLanes(__m128i v) {
    __m128i m = _mm_or_si128(Below20(v), Eq(v, '"'));
    m = _mm_or_si128(m, Eq(v, '\\'));
    m = _mm_or_si128(m, Eq(v, '\x7F'));
    m = _mm_or_si128(m, Eq(v, '\xC2'));
    m = _mm_or_si128(m, Eq(v, '\xD8'));
    m = _mm_or_si128(m, Eq(v, '\xE2'));
    return _mm_or_si128(m, Eq(v, '\xEF'));
}

inline __m128i TextLookLanes(__m128i v) {
    __m128i allowed = _mm_or_si128(Eq(v, '\t'), Eq(v, '\n'));
    allowed = _mm_or_si128(allowed, Eq(v, '\r'));
    return _mm_or_si128(_mm_andnot_si128(allowed, Below20(v)), AtLeast7F(v));
}

inline __m128i EndsPrintableLanes(__m128i v) {
    return _mm_or_si128(Below20(v), AtLeast7F(v));
}

// Lanes of the bytes with a two-character escape: '"', '\\', \n, \r, \t.
inline __m128i ShortEscapeLanes(__m128i v) {
    __m128i m = _mm_or_si128(Eq(v, '"'), Eq(v, '\\'));
    m = _mm_or_si128(m, Eq(v, '\n'));
    m = _mm_or_si128(m, Eq(v, '\r'));
    return _mm_or_si128(m, Eq(v, '\t'));
}

// Lanes that IsText lets pass: printable ASCII (c + 1 as a signed byte is
// past 0x20 for 0x20..0x7E only), tab and line ends.
inline __m128i TextPassLanes(__m128i v) {
    const __m128i printable =
        _mm_cmpgt_epi8(_mm_add_epi8(v, _mm_set1_epi8(1)), _mm_set1_epi8(0x20));
    __m128i m = _mm_or_si128(printable, Eq(v, '\t'));
    m = _mm_or_si128(m, Eq(v, '\n'));
    return _mm_or_si128(m, Eq(v, '\r'));
}

std::uint64_t LookMask(const unsigned char* p) {
    return Gather(p, LookLanes);
}
// Whether a block is ASCII whose only bytes PutJsonChars must look at have a
// two-character escape; their mask in *shortMask.
bool AsciiWithShortEscapesOnly(const unsigned char* p, std::uint64_t* shortMask) {
    __m128i others = _mm_setzero_si128();
    std::uint64_t mask = 0;
    for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        const __m128i escaped = ShortEscapeLanes(v);
        const __m128i printable =
            _mm_cmpgt_epi8(_mm_add_epi8(v, _mm_set1_epi8(1)), _mm_set1_epi8(0x20));
        others = _mm_or_si128(
            others, _mm_andnot_si128(_mm_or_si128(printable, escaped), _mm_set1_epi8(-1)));
        mask |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(escaped)))
                << (16 * k);
    }
    *shortMask = mask;
    return _mm_movemask_epi8(others) == 0;
}

// Whether a block holds only bytes IsText lets pass without a closer look
// (one test for the block instead of a mask).
bool TextBlockPasses(const unsigned char* p) {
    __m128i all = _mm_set1_epi8(-1);
    for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        all = _mm_and_si128(all, TextPassLanes(v));
    }
    return _mm_movemask_epi8(all) == 0xFFFF;
}
std::uint64_t TextLookMask(const unsigned char* p) {
    return Gather(p, TextLookLanes);
}
std::uint64_t EndsPrintableMask(const unsigned char* p) {
    return Gather(p, EndsPrintableLanes);
}

#else

template <bool (*kPick)(unsigned char)>
std::uint64_t MaskOf(const unsigned char* p) {
    std::uint64_t mask = 0;
    for (std::size_t k = 0; k < kBlock; ++k) {
        mask |= static_cast<std::uint64_t>(kPick(p[k])) << k;
    }
    return mask;
}

std::uint64_t LookMask(const unsigned char* p) {
    return MaskOf<NeedsLook>(p);
}
bool TextBlockPasses(const unsigned char* p) {
    return MaskOf<NeedsTextLook>(p) == 0;
}
bool AsciiWithShortEscapesOnly(const unsigned char*, std::uint64_t*) {
    return false;
}
std::uint64_t TextLookMask(const unsigned char* p) {
    return MaskOf<NeedsTextLook>(p);
}
std::uint64_t EndsPrintableMask(const unsigned char* p) {
    return MaskOf<EndsPrintable>(p);
}

#endif

// The scans read in order, through pages of a mapped file that the
// processor's own prefetching does not run ahead into; asked for a few
// blocks ahead, the bytes are there when the scan comes to them.
constexpr std::size_t kPrefetchDistance = 1024;

inline void PrefetchAhead(const unsigned char* p, std::size_t left) {
#if defined(__GNUC__) || defined(__clang__)
    if (left > kPrefetchDistance) __builtin_prefetch(p + kPrefetchDistance);
#else
    (void)p;
    (void)left;
#endif
}

inline unsigned LowestBit(std::uint64_t mask) {
    return static_cast<unsigned>(__builtin_ctzll(mask));
}

// The code point of the well-formed UTF-8 sequence at p (n bytes held) and
// its length, or length 0 when it is not one (overlong forms, surrogates and
// values past U+10FFFF refused).
struct Decoded {
    char32_t cp = 0;
    std::size_t length = 0;
};

Decoded DecodeUtf8(const unsigned char* p, std::size_t n) {
    const unsigned char lead = p[0];
    if (lead < 0x80) return {lead, 1};
    std::size_t len = 0;
    char32_t cp = 0;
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
        return {};
    }
    if (n < len) return {};
    for (std::size_t k = 1; k < len; ++k) {
        if ((p[k] & 0xC0) != 0x80) return {};
        cp = (cp << 6) | (p[k] & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
    return {cp, len};
}

// Writes the escape for the byte at p (a NeedsLook byte) into out and tells
// how many input bytes it stood for and how many output bytes it took; a
// lead byte whose character may be shown raw stands for itself.
struct Escaped {
    std::size_t consumed;
    std::size_t written;
};

// The letter after '\\' of the two-character escapes JSON has, or 0.
constexpr std::array<char, 256> kShortEscapes = [] {
    std::array<char, 256> table{};
    table['"'] = '"';
    table['\\'] = '\\';
    table['\n'] = 'n';
    table['\r'] = 'r';
    table['\t'] = 't';
    return table;
}();

Escaped EscapeAt(const unsigned char* p, std::size_t n, char* out) {
    const unsigned char c = p[0];
    if (const char e = kShortEscapes[c]; e != 0) {
        out[0] = '\\';
        out[1] = e;
        return {1, 2};
    }
    Decoded d{c, 1};
    if (c >= 0x80) {
        d = DecodeUtf8(p, n);
        if (d.length == 0 || !MustEscapeForDisplay(d.cp)) {
            out[0] = static_cast<char>(c);
            return {1, 1};
        }
    }
    const char escape[] = {'\\',
                           'u',
                           kHex[(d.cp >> 12) & 0x0F],
                           kHex[(d.cp >> 8) & 0x0F],
                           kHex[(d.cp >> 4) & 0x0F],
                           kHex[d.cp & 0x0F]};
    std::memcpy(out, escape, sizeof escape);
    return {d.length, sizeof escape};
}

// The most one block can grow to: six output bytes for every input byte.
constexpr std::size_t kBlockWorstCase = 6 * kBlock;

#if defined(CMPEXA_SHUFFLE_ESCAPES)

// For 8 input bytes and the mask of those with a two-character escape: the
// shuffle that writes each byte once and each escaped one twice, the lanes
// of the first copy (to become '\\'), and how many bytes come out.
struct WidenTables {
    alignas(16) unsigned char shuffle[256][16];
    alignas(16) unsigned char slash[256][16];
    unsigned char length[256];
};

constexpr WidenTables MakeWidenTables() {
    WidenTables t{};
    for (unsigned m = 0; m < 256; ++m) {
        unsigned o = 0;
        for (unsigned j = 0; j < 8; ++j) {
            if ((m >> j & 1) != 0) {
                t.shuffle[m][o] = static_cast<unsigned char>(j);
                t.slash[m][o++] = 0xFF;
            }
            t.shuffle[m][o++] = static_cast<unsigned char>(j);
        }
        t.length[m] = static_cast<unsigned char>(o);
        for (; o < 16; ++o) t.shuffle[m][o] = 0x80;
    }
    return t;
}

constexpr WidenTables kWiden = MakeWidenTables();

inline __m128i Pick(__m128i v, __m128i lanes, char c) {
    return _mm_or_si128(_mm_andnot_si128(lanes, v), _mm_and_si128(lanes, _mm_set1_epi8(c)));
}

// Writes the block at p, whose escapes are all two-character ones (mask),
// to `to` (room for 16 bytes past the output) and tells how many bytes.
__attribute__((target("ssse3"))) std::size_t WidenShortEscapes(const unsigned char* p,
                                                               std::uint64_t mask, char* to) {
    std::size_t written = 0;
    for (int k = 0; k < 4; ++k) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        v = Pick(v, Eq(v, '\n'), 'n');
        v = Pick(v, Eq(v, '\r'), 'r');
        v = Pick(v, Eq(v, '\t'), 't');
        for (int h = 0; h < 2; ++h) {
            const unsigned m = static_cast<unsigned>(mask >> (16 * k + 8 * h)) & 0xFF;
            const __m128i half = h == 0 ? v : _mm_srli_si128(v, 8);
            const __m128i shuffle =
                _mm_load_si128(reinterpret_cast<const __m128i*>(kWiden.shuffle[m]));
            const __m128i slash = _mm_load_si128(reinterpret_cast<const __m128i*>(kWiden.slash[m]));
            const __m128i out = Pick(_mm_shuffle_epi8(half, shuffle), slash, '\\');
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to + written), out);
            written += kWiden.length[m];
        }
    }
    return written;
}

bool CanShuffle() {
    static const bool s_can = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("ssse3") != 0;
    }();
    return s_can;
}

#else

bool CanShuffle() {
    return false;
}
std::size_t WidenShortEscapes(const unsigned char*, std::uint64_t, char*) {
    return 0;
}

#endif

}  // namespace

std::size_t PrintableAsciiRun(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
    for (; n - i >= kBlock; i += kBlock) {
        if (const std::uint64_t mask = EndsPrintableMask(p + i); mask != 0) {
            return i + LowestBit(mask);
        }
    }
    while (i < n && !EndsPrintable(p[i])) ++i;
    return i;
}

bool IsText(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        std::size_t look = n;  // where the next byte to look at is
        if (n - i >= kBlock) {
            PrefetchAhead(p + i, n - i);
            if (TextBlockPasses(p + i)) {
                i += kBlock;
                continue;
            }
            const std::uint64_t mask = TextLookMask(p + i);
            if (mask == 0) {
                i += kBlock;
                continue;
            }
            look = i + LowestBit(mask);
        } else {
            look = i;
            while (look < n && !NeedsTextLook(p[look])) ++look;
            if (look == n) return true;
        }
        if (p[look] < 0x80) return false;  // a control or DEL
        const Decoded d = DecodeUtf8(p + look, n - look);
        if (d.length == 0) return false;
        i = look + d.length;
    }
    return true;
}

void PutJsonString(ChunkedOut& out, std::string_view utf8) {
    out.Put('"');
    PutJsonChars(out, utf8);
    out.Put('"');
}

void PutJsonChars(ChunkedOut& out, std::string_view utf8) {
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    const std::size_t n = utf8.size();
    std::size_t i = 0;
    const bool canShuffle = CanShuffle();
    while (n - i >= kBlock) {
        PrefetchAhead(p + i, n - i);
        const std::size_t blockEnd = i + kBlock;
        if (std::uint64_t shortMask = 0;
            canShuffle && AsciiWithShortEscapesOnly(p + i, &shortMask)) {
            char* const room = out.Reserve(2 * kBlock + 16);
            if (room != nullptr) {
                if (shortMask == 0) {
                    std::memcpy(room, p + i, kBlock);
                    out.Commit(kBlock);
                } else {
                    out.Commit(WidenShortEscapes(p + i, shortMask, room));
                }
                i = blockEnd;
                continue;
            }
        }
        std::uint64_t mask = LookMask(p + i);
        // Runs are copied a whole block at a time (a fixed-size copy the
        // compiler makes two vector stores of), the bytes past a run being
        // written over next; so room for a block more than the worst case.
        // Reads stay inside the text: a run starts in this block, and a
        // fixed copy is made only when a whole block more follows.
        char local[kBlockWorstCase + 2 * kBlock];
        char* const room = out.Reserve(sizeof local);
        char* const to = room != nullptr ? room : local;
        const bool overCopy = n - i >= 2 * kBlock;
        std::size_t written = 0;
        std::size_t at = i;
        const auto copyRun = [&](std::size_t end) {
            if (overCopy) {
                std::memcpy(to + written, p + at, kBlock);
            } else {
                std::memcpy(to + written, p + at, end - at);
            }
            written += end - at;
        };
        while (mask != 0) {
            const std::size_t k = i + LowestBit(mask);
            mask &= mask - 1;
            if (k < at) continue;  // inside a sequence already written
            copyRun(k);
            if (const char e = kShortEscapes[p[k]]; e != 0) {
                to[written] = '\\';
                to[written + 1] = e;
                written += 2;
                at = k + 1;
                continue;
            }
            const Escaped escaped = EscapeAt(p + k, n - k, to + written);
            written += escaped.written;
            at = k + escaped.consumed;
        }
        if (at < blockEnd) {
            copyRun(blockEnd);
            at = blockEnd;
        }
        if (room != nullptr) {
            out.Commit(written);
        } else {
            out.Put(std::string_view(local, written));
        }
        i = at;
    }
    while (i < n) {
        if (!NeedsLook(p[i])) {
            out.Put(static_cast<char>(p[i++]));
            continue;
        }
        char escape[8];
        const Escaped e = EscapeAt(p + i, n - i, escape);
        out.Put(std::string_view(escape, e.written));
        i += e.consumed;
    }
}

void PutHex(ChunkedOut& out, const unsigned char* bytes, std::size_t n) {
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
