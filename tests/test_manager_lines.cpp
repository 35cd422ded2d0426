// The command manager's line for each message of a table (every byte value,
// line ends around the scan blocks, IP lists, quotes, surrogates; in memory
// form and through a body file) is byte for byte the line the manager printed
// before its output path was rewritten (tests/data/manager_lines.tsv), with
// one change made on purpose: characters a screen must never show raw that
// the old writer let through are now \uXXXX escapes. And what is not a V2
// command message is refused in words, never printed with a made-up header.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#include "common/argument_bytes.h"
#include "common/command_line.h"
#include "common/display_text.h"
#include "support/child_process.h"
#include "support/manager_print_cases.h"
#include "support/spill_setting.h"

namespace {

using testing::HasSubstr;
using testing_support::ManagerPrintCase;

constexpr const char* kPipe = "Global\\PexaModuleCommandManager";
constexpr std::uint64_t kBound = 256ull << 20;

std::map<std::string, std::string> RecordedLines() {
    std::map<std::string, std::string> lines;
    std::ifstream in(testing_support::BinDir() + "/manager_lines.tsv", std::ios::binary);
    for (std::string row; std::getline(in, row);) {
        if (row.empty() || row[0] == '#') continue;
        const std::size_t tab = row.find('\t');
        if (tab != std::string::npos) lines[row.substr(0, tab)] = row.substr(tab + 1);
    }
    return lines;
}

// The one intended difference, applied to a recorded line: each character
// that MustEscapeForDisplay names and the old writer wrote raw (all but C0,
// which it already escaped) becomes \u followed by four lowercase hex digits.
// The recorded lines are well-formed UTF-8, and escapes are ASCII, so raw
// characters are found by decoding the line.
std::string WithDisplayEscapes(const std::string& line) {
    std::string out;
    for (std::size_t i = 0; i < line.size();) {
        const auto lead = static_cast<unsigned char>(line[i]);
        std::size_t length = 1;
        char32_t cp = lead;
        if (lead >= 0xF0) {
            length = 4;
            cp = lead & 0x07;
        } else if (lead >= 0xE0) {
            length = 3;
            cp = lead & 0x0F;
        } else if (lead >= 0xC0) {
            length = 2;
            cp = lead & 0x1F;
        }
        for (std::size_t k = 1; k < length && i + k < line.size(); ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(line[i + k]) & 0x3F);
        }
        if (cp >= 0x20 && tools::MustEscapeForDisplay(cp)) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(cp));
            out += escape;
        } else {
            out.append(line, i, length);
        }
        i += length;
    }
    return out;
}

struct Printed {
    tools::DecodeReport report;
    std::string line;
    int lines = 0;
};

Printed Decode(std::string bytes) {
    Printed printed;
    printed.report = tools::DecodeCommandMessage(
        kPipe, bytes, platform::CurrentUserIdentity(), kBound, [&](const tools::LineWriter& write) {
            ++printed.lines;
            tools::ChunkedOut out([&](const char* data, std::size_t n) {
                printed.line.append(data, n);
                return true;
            });
            write(out);
            out.Put('}');
        });
    return printed;
}

void WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(ManagerLines, EveryCasePrintsTheRecordedLineWithDisplayEscapes) {
    const std::map<std::string, std::string> recorded = RecordedLines();
    ASSERT_GT(recorded.size(), 600u) << "manager_lines.tsv not found beside the tests";
    testing_support::ScratchDir scratch;
    std::size_t checked = 0;
    int n = 0;
    for (const ManagerPrintCase& c : testing_support::ManagerPrintCases()) {
        SCOPED_TRACE(c.name);
        // A spilled case prints what its memory form printed.
        const std::string key = c.spilled ? c.name.substr(std::string("spilled_").size()) : c.name;
        const auto found = recorded.find(key);
        ASSERT_NE(found, recorded.end());
        char name[32];
        std::snprintf(name, sizeof name, "mst%06d.tmp", n++);
        const std::filesystem::path body = scratch.Path() / name;
        if (c.spilled) WriteBytes(body, testing_support::CaseMessage(c));
        const Printed printed = Decode(testing_support::CasePipeMessage(c, body.u16string()));
        EXPECT_EQ(printed.lines, 1) << printed.report.reason;
        EXPECT_EQ(printed.line, WithDisplayEscapes(found->second));
        EXPECT_FALSE(std::filesystem::exists(body)) << "the body file was left behind";
        ++checked;
    }
    EXPECT_EQ(checked, 2 * recorded.size() - 3);  // every row, each memory case twice
}

// The transformation above changes exactly the characters it names.
TEST(ManagerLines, DisplayEscapesTouchOnlyTheNamedCharacters) {
    EXPECT_EQ(WithDisplayEscapes("a\xc2\x85z"), "a\\u0085z");
    EXPECT_EQ(WithDisplayEscapes("\x7f\xe2\x80\xae\xef\xbb\xbf"), "\\u007f\\u202e\\ufeff");
    EXPECT_EQ(WithDisplayEscapes("\\n \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0"),
              "\\n \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0");
}

// Bytes that are no V2 command message get no line: a sentence names the
// element that fails and the byte where it stands.
TEST(ManagerLines, WhatIsNoCommandMessageIsRefusedInWords) {
    const std::string version = std::string("\x04\0\0\0\x01\0\0\0", 8);
    const std::string control =
        std::string("\x10\0\0\0", 4) + std::string("\x20\xac", 2) + std::string(14, '\0');
    const std::string name = std::string("\x04\0\0\0", 4) + std::string("A\0\0\0", 4);
    struct Case {
        const char* label;
        std::string bytes;
        const char* says;
    };
    const Case cases[] = {
        {"text", "hello world",
         "the version element at byte 0 claims 1819043176 bytes, but only 7 follow"},
        {"zeros", std::string(64, '\0'), "the version element at byte 0 has length 0, not 4"},
        {"nothing after the version", version,
         "the control-block element is missing: the message ends at byte 8"},
        {"no command name", version + control,
         "the command-name element is missing: the message ends at byte 28"},
        {"a command name cut short", version + control + std::string("\x40\0\0\0AB", 6),
         "the command-name element at byte 28 claims 64 bytes, but only 2 follow"},
        {"no identity", version + control + name,
         "the identity element is missing: the message ends at byte 36"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Printed printed = Decode(c.bytes);
        EXPECT_EQ(printed.lines, 0) << printed.line;
        EXPECT_EQ(printed.report.outcome, tools::DecodeOutcome::kMalformed);
        EXPECT_THAT(printed.report.reason, HasSubstr("not a V2 command message"));
        EXPECT_THAT(printed.report.reason, HasSubstr(c.says));
    }
}

// A body file holds a whole message of its own; one that does not is
// refused as well, and still deleted.
TEST(ManagerLines, ABodyFileThatIsNoCommandMessageIsRefused) {
    testing_support::ScratchDir scratch;
    const std::filesystem::path body = scratch.Path() / "mst000001.tmp";
    WriteBytes(body, std::string(64, '\0'));
    ManagerPrintCase c = testing_support::ManagerPrintCases().front();
    c.spilled = true;
    const Printed printed = Decode(testing_support::CasePipeMessage(c, body.u16string()));
    EXPECT_EQ(printed.lines, 0) << printed.line;
    EXPECT_EQ(printed.report.outcome, tools::DecodeOutcome::kMalformed);
    EXPECT_THAT(printed.report.reason, HasSubstr("the body file is not a V2 command message"));
}

// A body file large enough to be mapped (50 MiB and more) is printed in
// windows (read from the file, or its pages let go behind them): a character
// of several bytes and an escape at every place around the windows' edges
// must come out as one PutJsonString of the whole text gives them, and a
// binary argument whole.
TEST(ManagerLines, AMappedBodyPrintsWholeAcrossItsWindows) {
    constexpr std::size_t kWindow = std::size_t{4} << 20;        // in memory, or mapped
    constexpr std::size_t kReadWindow = std::size_t{256} << 10;  // read from the file
    std::string text(std::size_t{52} << 20, 'w');
    for (std::size_t edge = kWindow; edge + 8 < text.size(); edge += kWindow) {
        text.replace(edge - 2, 4, "\xe2\x80\xae\n");    // a bidi override across the edge
        text.replace(edge + 3, 4, "\xf0\x9f\x98\x80");  // a four-byte character after it
    }
    // Characters of 2, 3 and 4 bytes ending 0..3 bytes past a read window's
    // edge (windows after a cut start where it was made).
    const char* const kinds[] = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
    for (std::size_t j = 1; j * kReadWindow + 8 < text.size(); ++j) {
        if (j * kReadWindow % kWindow == 0) continue;  // one of the edges above
        const std::string kind = kinds[(j + 1) % 3];   // the first: 4 bytes cut 3 from its end
        text.replace(j * kReadWindow - kind.size() + 1 + (j - 1) % 4, kind.size(), kind);
    }
    std::string binary(std::size_t{9} << 20, '\x01');
    ManagerPrintCase c = testing_support::ManagerPrintCases().front();
    c.elements = {text + std::string(1, '\0'), binary};
    c.spilled = true;
    testing_support::ScratchDir scratch;
    const std::filesystem::path body = scratch.Path() / "mst000009.tmp";
    WriteBytes(body, testing_support::CaseMessage(c));
    const Printed printed = Decode(testing_support::CasePipeMessage(c, body.u16string()));
    ASSERT_EQ(printed.lines, 1) << printed.report.reason;
    std::string expected;
    {
        tools::ChunkedOut out([&](const char* data, std::size_t n) {
            expected.append(data, n);
            return true;
        });
        out.Put("\"arguments\": [{\"text\": ");
        tools::PutJsonString(out, text);
        out.Put("}, {\"hex\": \"");
        tools::PutHex(out, reinterpret_cast<const unsigned char*>(binary.data()), binary.size());
        out.Put("\"}]}");
    }
    const std::size_t at = printed.line.find("\"arguments\": ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_TRUE(printed.line.compare(at, std::string::npos, expected) == 0);
    EXPECT_FALSE(std::filesystem::exists(body));
}

// The line's "arguments" field as the whole texts and binaries would give it
// escaped in one piece each.
std::string ArgumentsAsOnePiece(const std::vector<std::pair<bool, std::string>>& arguments) {
    std::string expected;
    tools::ChunkedOut out([&](const char* data, std::size_t n) {
        expected.append(data, n);
        return true;
    });
    out.Put("\"arguments\": [");
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i > 0) out.Put(", ");
        const std::string& bytes = arguments[i].second;
        if (arguments[i].first) {
            out.Put("{\"text\": ");
            tools::PutJsonString(out, bytes);
            out.Put('}');
        } else {
            out.Put("{\"hex\": \"");
            tools::PutHex(out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
            out.Put("\"}");
        }
    }
    out.Put("]}");
    out.Flush();
    return expected;
}

// Prints a message in file form whose body holds the elements given.
Printed DecodeBody(const std::vector<std::string>& elements, const char* name) {
    ManagerPrintCase c = testing_support::ManagerPrintCases().front();
    c.elements = elements;
    c.spilled = true;
    testing_support::ScratchDir scratch;
    const std::filesystem::path body = scratch.Path() / name;
    WriteBytes(body, testing_support::CaseMessage(c));
    Printed printed = Decode(testing_support::CasePipeMessage(c, body.u16string()));
    EXPECT_FALSE(std::filesystem::exists(body));
    return printed;
}

std::string ArgumentsField(const Printed& printed) {
    const std::size_t at = printed.line.find("\"arguments\": ");
    return at == std::string::npos ? std::string() : printed.line.substr(at);
}

// A message on the pipe alone is held in memory; its long arguments are cut
// into the same windows (and done on threads) as a mapped body's, in place.
TEST(ManagerLines, AnArgumentHeldInMemoryPrintsWholeAcrossItsWindows) {
    constexpr std::size_t kGrid = std::size_t{256} << 10;
    std::string text(std::size_t{3} << 19, 'm');
    // Characters of 1 to 4 bytes and escapes ending 0..4 bytes past each edge.
    const char* const kinds[] = {"\"", "\xc2\x85", "\xe2\x80\x8f", "\xf0\x9f\x98\x80", "\n"};
    for (std::size_t j = 1; j * kGrid + 8 < text.size(); ++j) {
        const std::string kind = kinds[j % 5];
        text.replace(j * kGrid - kind.size() + 1 + j % 5, kind.size(), kind);
    }
    std::string binary(kGrid * 5 + 17, '\0');
    for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7 % 251);
    ManagerPrintCase c = testing_support::ManagerPrintCases().front();
    c.elements = {text + std::string(1, '\0'), binary};
    const Printed printed = Decode(testing_support::CaseMessage(c));
    ASSERT_EQ(printed.lines, 1) << printed.report.reason;
    EXPECT_TRUE(ArgumentsField(printed) == ArgumentsAsOnePiece({{true, text}, {false, binary}}));
}

// A long text that is not text at one byte anywhere (in the first window
// while the others are still being checked, at either side of an edge, in
// the last window) prints whole in hex, and the arguments after it as they
// are.
TEST(ManagerLines, ALongTextFailingItsCheckAnywherePrintsWholeInHex) {
    constexpr std::size_t kGrid = std::size_t{256} << 10;
    const std::size_t size = std::size_t{52} << 20;  // mapped
    const std::size_t places[] = {0, kGrid - 1, kGrid, 26 * kGrid + 2, size - 2};
    int n = 20;
    for (const std::size_t place : places) {
        SCOPED_TRACE("a control byte at " + std::to_string(place));
        std::string element(size, 't');
        element[place] = '\x01';
        element.back() = '\0';
        char name[32];
        std::snprintf(name, sizeof name, "mst%06d.tmp", n++);
        const Printed printed = DecodeBody({element, std::string("after\0", 6)}, name);
        ASSERT_EQ(printed.lines, 1) << printed.report.reason;
        EXPECT_TRUE(ArgumentsField(printed) ==
                    ArgumentsAsOnePiece({{false, element}, {true, "after"}}));
    }
}

#if !defined(_WIN32)
// A mapped body file cut short while its line is made: what is still in the
// file prints as it was, what is gone as the mapping's guard shows it (0xFF),
// whichever thread reads it; the line stays one line.
TEST(ManagerLines, AMappedBodyCutShortWhilePrintedGivesWhatItStillHas) {
    const std::size_t size = std::size_t{52} << 20;
    ManagerPrintCase c = testing_support::ManagerPrintCases().front();
    c.elements = {std::string(size, 'c') + std::string(1, '\0')};
    c.spilled = true;
    testing_support::ScratchDir scratch;
    const std::filesystem::path body = scratch.Path() / "mst000030.tmp";
    const std::string message = testing_support::CaseMessage(c);
    WriteBytes(body, message);
    const std::size_t start = message.size() - (size + 1);  // the argument's first byte
    const std::size_t cut = (start + size / 2 + 4095) / 4096 * 4096;
    const int fd = ::open(body.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string bytes = testing_support::CasePipeMessage(c, body.u16string());
    Printed printed;
    printed.report = tools::DecodeCommandMessage(
        kPipe, bytes, platform::CurrentUserIdentity(), kBound, [&](const tools::LineWriter& write) {
            ++printed.lines;
            EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(cut)), 0);
            tools::ChunkedOut out([&](const char* data, std::size_t n) {
                printed.line.append(data, n);
                return true;
            });
            write(out);
            out.Put('}');
        });
    ::close(fd);
    ASSERT_EQ(printed.lines, 1) << printed.report.reason;
    // Windows wholly before the cut are read from the file as they were;
    // the one with the cut may show the guard's bytes from any page on (a
    // thread reading past the end turns the whole view into them); past the
    // cut there are only those.
    const std::string head = "\"arguments\": [{\"hex\": \"";
    const std::string field = ArgumentsField(printed);
    ASSERT_EQ(field.compare(0, head.size(), head), 0) << field.substr(0, 80);
    ASSERT_GE(field.size(), head.size() + 2 * (size + 1));
    const std::size_t kept = cut - start;
    const std::size_t whole = kept / tools::ArgumentBytes::kWindow * tools::ArgumentBytes::kWindow;
    std::size_t wrong = 0;
    for (std::size_t i = 0; i <= size; ++i) {
        const std::string_view digits(field.data() + head.size() + 2 * i, 2);
        const bool ok = i < whole  ? digits == "63"
                        : i < kept ? digits == "63" || digits == "ff"
                                   : digits == "ff";
        if (!ok && wrong++ < 3) ADD_FAILURE() << "byte " << i << " printed as " << digits;
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(printed.line.find('\n'), std::string::npos);
}
#endif

}  // namespace
