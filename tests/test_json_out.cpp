// The tools' JSON writer: the fast scans over whole blocks must find the very
// byte a plain byte-by-byte scan finds, wherever it sits, and every string
// must come out escaped exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/display_text.h"
#include "common/json_out.h"

namespace {

// The plain restatement of the escaping rule: a character that a screen
// must not show raw and that a well-formed sequence of two or three bytes
// spells (C1, the formatting controls) as \uXXXX; other bytes past ASCII as
// they are.
std::string ReferenceJson(const std::string& text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const auto next = [&](std::size_t k) {
            return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u;
        };
        char32_t cp = 0;
        std::size_t extra = 0;
        if ((c & 0xE0) == 0xC0 && (next(1) & 0xC0) == 0x80) {
            cp = (char32_t{c} & 0x1F) << 6 | (next(1) & 0x3F);
            extra = 1;
        } else if ((c & 0xF0) == 0xE0 && (next(1) & 0xC0) == 0x80 && (next(2) & 0xC0) == 0x80) {
            cp = (char32_t{c} & 0x0F) << 12 | (next(1) & 0x3F) << 6 | (next(2) & 0x3F);
            extra = 2;
        }
        if (extra != 0 && cp >= 0x80 && tools::MustEscapeForDisplay(cp)) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(cp));
            out += escape;
            i += extra;
        } else if (c == 0x7F) {
            out += "\\u007f";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string Json(const std::string& text, std::size_t chunk) {
    std::string out;
    {
        tools::ChunkedOut sink(
            [&out](const char* data, std::size_t size) {
                out.append(data, size);
                return true;
            },
            chunk);
        tools::PutJsonString(sink, text);
    }
    return out;
}

// Lengths around the scan's 64-byte blocks, with one byte of each kind put at
// every position.
TEST(JsonOut, OneOddByteIsFoundWhereverItSits) {
    const unsigned char odd[] = {'"', '\\', '\n', 0x01, 0x1F, 0x7F, 0x80, 0xFF};
    for (const std::size_t length : {1u, 63u, 64u, 65u, 127u, 128u, 129u, 200u}) {
        for (std::size_t at = 0; at < length; ++at) {
            for (const unsigned char c : odd) {
                std::string text(length, 'a');
                text[at] = static_cast<char>(c);
                SCOPED_TRACE("length " + std::to_string(length) + ", byte " + std::to_string(c) +
                             " at " + std::to_string(at));
                const auto* p = reinterpret_cast<const unsigned char*>(text.data());
                const bool printable = c >= 0x20 && c < 0x7F;
                EXPECT_EQ(tools::PrintableAsciiRun(p, length), printable ? length : at);
                EXPECT_EQ(Json(text, 16), ReferenceJson(text));
            }
        }
    }
}

TEST(JsonOut, LongTextsComeOutWholeThroughSmallAndLargeChunks) {
    std::string text;
    for (int i = 0; i < 5000; ++i) text += (i % 97 == 0) ? "\"\\\t" : "abcdefgh";
    for (const std::size_t chunk : {16u, 1000u, 65536u}) {
        EXPECT_EQ(Json(text, chunk), ReferenceJson(text)) << "chunk " << chunk;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    EXPECT_EQ(tools::PrintableAsciiRun(p, text.size()), text.find('\t'));
}

// Characters of two and three bytes (those to escape and ones to keep),
// starting at every place around the blocks, a sequence running across a
// block's end included.
TEST(JsonOut, MultiByteCharactersAreEscapedOrKeptWhereverTheySit) {
    const std::string kinds[] = {"\xc2\x85",     "\xc2\x9f",     "\xc2\xa0",     "\xd8\x9c",
                                 "\xd8\x9d",     "\xe2\x80\x8e", "\xe2\x80\xae", "\xe2\x80\xa8",
                                 "\xe2\x81\xa9", "\xe2\x82\xac", "\xef\xbb\xbf", "\xef\xbb\xbe",
                                 "\xc2",         "\xe2\x80"};
    for (const std::string& kind : kinds) {
        for (std::size_t at = 0; at + kind.size() <= 200; ++at) {
            std::string text(200, 'a');
            text.replace(at, kind.size(), kind);
            SCOPED_TRACE(testing::PrintToString(kind) + " at " + std::to_string(at));
            EXPECT_EQ(Json(text, 16), ReferenceJson(text));
            EXPECT_EQ(Json(text, 65536), ReferenceJson(text));
        }
    }
}

// Text of short lines (a block list) has something to escape in every block.
TEST(JsonOut, ShortLinesComeOutWhole) {
    std::string text;
    for (int i = 0; i < 3000; ++i) text += "10.123." + std::to_string(i % 256) + ".67\n";
    for (const std::size_t chunk : {16u, 1000u, 65536u}) {
        EXPECT_EQ(Json(text, chunk), ReferenceJson(text)) << "chunk " << chunk;
    }
}

// Blocks in which every byte, none, or some of them have a two-character
// escape, in every mix (the widening of such blocks works on 8 bytes at a
// time), with a byte that needs another escape now and then.
TEST(JsonOut, BlocksDenseWithShortEscapesComeOutWhole) {
    const char shortOnes[] = {'"', '\\', '\n', '\r', '\t'};
    std::uint32_t seed = 12345;
    const auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    for (const unsigned percent : {0u, 10u, 50u, 90u, 100u}) {
        for (const bool others : {false, true}) {
            std::string text;
            for (int i = 0; i < 4096; ++i) {
                if (others && next() % 97 == 0) {
                    text += "\x01\xc2\x85\x7f"[next() % 4];
                } else if (next() % 100 < percent) {
                    text += shortOnes[next() % 5];
                } else {
                    text += static_cast<char>('a' + next() % 26);
                }
            }
            SCOPED_TRACE(std::to_string(percent) + "% escaped, others " + std::to_string(others));
            for (const std::size_t chunk : {16u, 1000u, 65536u}) {
                EXPECT_EQ(Json(text, chunk), ReferenceJson(text)) << "chunk " << chunk;
            }
        }
    }
}

// A chunk size past the first chunk's: the pieces grow up to it, never past,
// and the text comes out whole.
TEST(JsonOut, ChunksGrowUpToTheirSize) {
    const std::size_t chunk = 4 * tools::ChunkedOut::kFirstChunk;
    std::string text(3 * chunk, 'a');
    for (std::size_t i = 0; i < text.size(); i += 13) text[i] = '\n';
    std::string out;
    std::vector<std::size_t> pieces;
    {
        tools::ChunkedOut sink(
            [&](const char* data, std::size_t size) {
                out.append(data, size);
                pieces.push_back(size);
                return true;
            },
            chunk);
        tools::PutJsonString(sink, text);
    }
    EXPECT_EQ(out, ReferenceJson(text));
    ASSERT_FALSE(pieces.empty());
    EXPECT_LE(pieces.front(), tools::ChunkedOut::kFirstChunk);
    EXPECT_GT(*std::max_element(pieces.begin(), pieces.end()), chunk / 2);
    for (const std::size_t size : pieces) EXPECT_LE(size, chunk);
}

// What reads as text: well-formed UTF-8 without controls but tab and line
// ends, found wherever the offending byte sits.
TEST(JsonOut, TextIsWellFormedUtf8WithoutControls) {
    struct Case {
        std::string piece;
        bool text;
    };
    const Case cases[] = {
        {"\t", true},
        {"\n", true},
        {"\r", true},
        {"\xc3\xa9", true},
        {"\xf0\x9f\x98\x80", true},
        {"\xc2\x85", true},
        {std::string(1, '\0'), false},
        {"\x01", false},
        {"\x7f", false},
        {"\xc3", false},
        {"\xc0\xaf", false},
        {"\xed\xa0\x80", false},
        {"\xf4\x90\x80\x80", false},
        {"\x80", false},
        {"\xff", false},
    };
    for (const Case& c : cases) {
        for (const std::size_t at : {0u, 1u, 62u, 63u, 64u, 65u, 127u, 128u, 150u}) {
            std::string text(160, 'a');
            text.replace(at, c.piece.size(), c.piece);
            SCOPED_TRACE(testing::PrintToString(c.piece) + " at " + std::to_string(at));
            EXPECT_EQ(
                tools::IsText(reinterpret_cast<const unsigned char*>(text.data()), text.size()),
                c.text);
        }
    }
}

}  // namespace
