// The tools' JSON writer: the fast scans over whole blocks must find the very
// byte a plain byte-by-byte scan finds, wherever it sits, and every string
// must come out escaped exactly.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/json_out.h"

namespace {

// The plain restatement of the escaping rule.
std::string ReferenceJson(const std::string& text) {
    std::string out = "\"";
    for (const unsigned char c : text) {
        if (c == '"') {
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

}  // namespace
