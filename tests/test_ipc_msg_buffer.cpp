// The read cursor: words and elements, the short reads and their codes, the
// size-error line, and refills from an attached file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "libUtilSerialization/util_ipc_msg_buffer.h"
#include "platform/env.h"
#include "support/log_capture.h"
#include "support/spill_setting.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using testing_support::LogCapture;
using testing_support::LogLine;
using testing_support::ScratchDir;

// Lays v out low byte first, so Word(10) is the bytes 0A 00 00 00, and the tests expect buf >> to
// read them back as 10.
Bytes Word(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

// Takes a by value and grows that copy, so calls can be nested and a caller's own Bytes stay as
// they were.
Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Byte i is i * 13 + seed modulo 256, so Pattern(6, 1) is 1, 14, 27, 40, 53, 66. Neighbouring
// bytes differ, which makes a payload read from a slightly wrong offset fail the comparison.
Bytes Pattern(std::size_t n, unsigned seed) {
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + seed);
    return bytes;
}

// The length word counts the payload alone, not itself: "abc" becomes 03 00 00 00 61 62 63, and an
// empty payload is four zero bytes.
Bytes Element(const Bytes& payload) {
    return Cat(Word(static_cast<std::uint32_t>(payload.size())), payload);
}

void Load(CIPCMsgBuffer& buf, const Bytes& bytes) {
    buf.Append(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

enum class Read { Peek, Word, Element };

// Only code tells whether the read succeeded; a value of 0 can be a real word or length as well as
// the default.
struct ReadResult {
    std::optional<int> code;  // the code thrown, if any
    std::uint32_t value = 0;  // word or peeked length
    // Points into the buffer's own storage, not at a copy, so a later read that refills can move
    // or overwrite what it points at.
    unsigned char* payload = nullptr;
};

// Turns a thrown CIPCMsgBufferException into a code that tables can compare, and checks the
// exception's file, line and type on the way, so each failing read gets those checks too. Other
// exceptions pass through and fail the test.
ReadResult Do(CIPCMsgBuffer& buf, Read read) {
    ReadResult r;
    try {
        switch (read) {
            case Read::Peek:
                r.value = buf.PeekLength();
                break;
            case Read::Word:
                buf >> r.value;
                break;
            case Read::Element:
                buf >> r.payload;
                break;
        }
    } catch (const CIPCMsgBufferException& e) {
        r.code = e.GetErrorCode();
        EXPECT_EQ(e.m_strFile, L"util_ipc_msg_buffer.cpp");
        EXPECT_GT(e.m_nLine, 0);
        EXPECT_EQ(e.GetType(), 4);
    }
    return r;
}

struct ShortCase {
    const char* name;
    std::optional<Bytes> held;  // none: no storage at all
    std::uint32_t cursor;
    Read read;
    int code;
    // An element read takes its length word before it finds the payload short, so the cursor ends
    // 4 past the start. If the length word itself is short, or for a word or a peek, it stays put.
    std::uint32_t cursorAfter;
};

// Without storage a word or element gives kBufferInvalid, but a peek gives kBufferOutOfRange. In
// the wrapping cases the cursor is already past the length word: 4 + 0xFFFFFFFF is 3 in 32 bits,
// and 8 + 0xFFFFFFF8 is 0, both below the bytes held.
const ShortCase kShortCases[] = {
    {"no storage, word", std::nullopt, 0, Read::Word, kBufferInvalid, 0},
    {"no storage, element", std::nullopt, 0, Read::Element, kBufferInvalid, 0},
    {"no storage, peek", std::nullopt, 0, Read::Peek, kBufferOutOfRange, 0},
    {"6 bytes, cursor 4, word", Pattern(6, 1), 4, Read::Word, kBufferOutOfRange, 4},
    {"6 bytes, cursor 4, peek", Pattern(6, 1), 4, Read::Peek, kBufferOutOfRange, 4},
    {"6 bytes, cursor 4, element", Pattern(6, 1), 4, Read::Element, kBufferOutOfRange, 4},
    {"cursor at the end", Pattern(8, 1), 8, Read::Word, kBufferOutOfRange, 8},
    {"length 10, 6 payload bytes", Cat(Word(10), Pattern(6, 2)), 0, Read::Element,
     kBufferOutOfRange, 4},
    {"length 5, no payload", Word(5), 0, Read::Element, kBufferOutOfRange, 4},
    // Lengths that would wrap a 32-bit sum back into the held bytes.
    {"length 2^32-1", Cat(Word(0xFFFFFFFFu), Pattern(6, 3)), 0, Read::Element, kBufferOutOfRange,
     4},
    {"length 2^32-4", Cat(Word(0xFFFFFFFCu), Pattern(6, 3)), 0, Read::Element, kBufferOutOfRange,
     4},
    {"length 2^32-8 after a word", Cat(Cat(Word(1), Word(0xFFFFFFF8u)), Pattern(12, 3)), 4,
     Read::Element, kBufferOutOfRange, 8},
};

TEST(IpcMsgBufferShortReads, ThrowTheirCodeAndKeepTheCursor) {
    for (const ShortCase& c : kShortCases) {
        SCOPED_TRACE(c.name);
        CIPCMsgBuffer buf;
        if (c.held) Load(buf, *c.held);
        // The cursor is moved only by reads: words up to the case's start.
        for (std::uint32_t word = 0; buf.CursorPosition() < c.cursor;) buf >> word;
        // The loop moves in steps of 4, so a case's start must be a multiple of 4 with that many
        // bytes held; a start of 6 would stop at 8 and be caught here.
        ASSERT_EQ(buf.CursorPosition(), c.cursor);
        const ReadResult r = Do(buf, c.read);
        ASSERT_TRUE(r.code.has_value());
        EXPECT_EQ(*r.code, c.code);
        EXPECT_EQ(buf.CursorPosition(), c.cursorAfter);
        EXPECT_EQ(buf.BytesHeld(), c.held ? c.held->size() : 0u);
    }
}

TEST(IpcMsgBufferShortReads, SizeErrorIsLogged) {
    LogCapture logs;
    ASSERT_TRUE(logs.Ok()) << logs.CreateError();
    CIPCMsgBuffer buf;
    Load(buf, Cat(Word(10), Pattern(6, 2)));
    // An empty optional equals no code, so this also fails if the read does not throw.
    EXPECT_EQ(Do(buf, Read::Element).code, kBufferOutOfRange);
    // Word(10) and six payload bytes make 10 bytes held. The length word is consumed, so the
    // cursor is 4, and 4 + 10 = 14 exceeds 10.
    const std::wstring message =
        L"CIPCMsgBuffer::operator >> - CIPCMsgBuffer::operator >>() ==> size error  "
        L"(m_dwCurPos[4]+iTotalBytes[10]) > m_dwBytesUsed[10]";
    LogLine line;
    ASSERT_TRUE(logs.WaitForText(message, std::chrono::seconds(5), &line));
    EXPECT_TRUE(line.text.ends_with(message));
    EXPECT_EQ(line.level, 2);
    EXPECT_TRUE(line.sourceFile.ends_with(L"util_ipc_msg_buffer.cpp"));
}

TEST(IpcMsgBufferReads, WordsAndElements) {
    CIPCMsgBuffer buf;
    const Bytes abc = {'a', 'b', 'c'};
    // Offsets: the word at 0, length 3 at 4, "abc" at 8, the zero length at 11, the last word at
    // 15, and the end at 19.
    Load(buf, Cat(Cat(Cat(Word(0x04030201u), Element(abc)), Element({})), Word(0xA1B2C3D4u)));

    EXPECT_EQ(buf.PeekLength(), 0x04030201u);
    EXPECT_EQ(buf.CursorPosition(), 0u);
    std::uint32_t word = 0;
    buf >> word;
    EXPECT_EQ(word, 0x04030201u);
    EXPECT_EQ(buf.CursorPosition(), 4u);
    EXPECT_EQ(buf.LastPosition(), 0u);

    EXPECT_EQ(buf.PeekLength(), 3u);
    unsigned char* payload = nullptr;
    buf >> payload;
    EXPECT_EQ(payload, buf.Data() + 8);
    EXPECT_EQ(std::memcmp(payload, "abc", 3), 0);
    // For an element the last position is the start of its payload, 8, not that of its length
    // word, 4.
    EXPECT_EQ(buf.LastPosition(), 8u);
    EXPECT_EQ(buf.CursorPosition(), 11u);

    // An empty element points at the cursor and moves it by its length word.
    buf >> payload;
    EXPECT_EQ(payload, buf.Data() + 15);
    EXPECT_EQ(buf.LastPosition(), 15u);
    EXPECT_EQ(buf.CursorPosition(), 15u);

    buf >> word;
    EXPECT_EQ(word, 0xA1B2C3D4u);
    EXPECT_EQ(buf.CursorPosition(), buf.BytesHeld());
    EXPECT_EQ(Do(buf, Read::Word).code, kBufferOutOfRange);
}

// ---- refills ----------------------------------------------------------------------

void WriteFile(const fs::path& path, const Bytes& bytes) {
    // Truncation matters because Attach reuses one path: a shorter file must not keep the tail of
    // a longer one. The stream closes on return, so the bytes are written before the file is
    // opened for reading.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// What the file reader does: the first `held` bytes of a file in memory, the
// rest left in an attached stream.
class AttachedFile : public ::testing::Test {
  protected:
    // held must not exceed file.size(), or the iterator range runs past the end. A failed ASSERT
    // here leaves only this helper; the calling test goes on.
    void Attach(CIPCMsgBuffer& buf, const Bytes& file, std::size_t held) {
        m_path = m_scratch.Path() / "mst0001.tmp";
        WriteFile(m_path, file);
        Load(buf, Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(held)));
        buf.AttachFileStream(platform::Env::Current().OpenFileStream(
            m_path.wstring().c_str(), std::ios::in | std::ios::binary));
        ASSERT_TRUE(buf.InFileMode() && buf.FileStream()->is_open());
        // The stream opens at the start of the file, so it is moved past the bytes already loaded;
        // otherwise a refill would deliver them twice.
        buf.FileStream()->seekg(static_cast<std::streamoff>(held));
    }

    ScratchDir m_scratch;
    fs::path m_path;
};

TEST_F(AttachedFile, ElementAcrossTheHeldBytesSlidesToTheFront) {
    CIPCMsgBuffer buf;
    const Bytes payload = {'a', 'b', 'c', 'd', 'e'};
    const Bytes file = Cat(Cat(Word(7), Element(payload)), Element({'z'}));
    Attach(buf, file, 10);  // the word, the length and "ab"
    std::uint32_t word = 0;
    buf >> word;
    EXPECT_EQ(word, 7u);
    unsigned char* p = nullptr;
    // After the length word the cursor is at 8 with "ab" left in memory. The refill moves those
    // two bytes to offset 0 and adds "cde", so the cursor ends at 5 instead of 13.
    buf >> p;
    EXPECT_EQ(p, buf.Data());  // continues at offset 0
    EXPECT_EQ(std::memcmp(p, "abcde", 5), 0);
    EXPECT_EQ(buf.LastPosition(), 0u);
    EXPECT_EQ(buf.CursorPosition(), 5u);
    buf >> p;
    EXPECT_EQ(*p, 'z');
}

TEST_F(AttachedFile, RefillKeepsStorageWhenTheRequestFits) {
    CIPCMsgBuffer buf;
    const Bytes file = Cat(Element(Pattern(990, 1)), Element(Pattern(100, 2)));
    Attach(buf, file, 1000);  // the first element and 6 bytes of the second
    unsigned char* p = nullptr;
    buf >> p;
    // Taken after the first element, which was wholly in memory, so the comparison below covers
    // just the read that refills.
    const unsigned char* storage = buf.Data();
    const std::uint32_t capacity = buf.Capacity();
    buf >> p;  // needs 104 bytes, less than the 1000 held: no new storage
    EXPECT_EQ(buf.Data(), storage);
    EXPECT_EQ(buf.Capacity(), capacity);
    EXPECT_EQ(Bytes(p, p + 100), Pattern(100, 2));
}

TEST_F(AttachedFile, ManyPiecesWithoutHoldingTheFileWhole) {
    CIPCMsgBuffer buf;
    Bytes file;
    std::vector<Bytes> payloads;
    std::size_t largest = 0;
    for (unsigned i = 0; i < 400; ++i) {
        // Sizes run 0, 977, 1954, 2931, 907 and so on, mixing short and long elements, with an
        // empty one first.
        const std::size_t size = (i * 977u) % 3001u;
        payloads.push_back(Pattern(size, i));
        largest = std::max(largest, size);
        // The marker word carries the piece's number, so a lost or repeated piece shows up at the
        // index where it happens.
        file = Cat(Cat(file, Word(0xC0DE0000u + i)), Element(payloads.back()));
    }
    Attach(buf, file, 3);  // not even a whole word in memory
    for (unsigned i = 0; i < payloads.size(); ++i) {
        SCOPED_TRACE(i);
        std::uint32_t word = 0;
        buf >> word;
        ASSERT_EQ(word, 0xC0DE0000u + i);
        ASSERT_EQ(buf.PeekLength(), payloads[i].size());
        unsigned char* p = nullptr;
        buf >> p;
        ASSERT_EQ(Bytes(p, p + payloads[i].size()), payloads[i]);
        ASSERT_LE(buf.CursorPosition(), buf.BytesHeld());
    }
    // The storage grew only as far as single requests needed.
    EXPECT_LT(buf.Capacity(), file.size() / 10);
    // Sizes stay at or below 3000, so this bound is at most 2 * 3008 + 8 = 6024 bytes, however
    // long the file is.
    EXPECT_LE(buf.Capacity(), 2 * (largest + 8) + 8);
    // Exhausted: closed but still attached, and further reads fail.
    ASSERT_TRUE(buf.InFileMode());
    EXPECT_FALSE(buf.FileStream()->is_open());
    EXPECT_FALSE(buf.Refill(4));
    EXPECT_EQ(Do(buf, Read::Word).code, kBufferOutOfRange);
    EXPECT_EQ(Do(buf, Read::Peek).code, kBufferOutOfRange);
}

struct TruncatedCase {
    const char* name;
    Bytes file;
    std::size_t held;
    Read read;
    std::uint32_t cursorAfter;
};

TEST_F(AttachedFile, TruncatedFileEndsInOutOfRange) {
    // In "length word cut" the first read has already brought its six payload bytes to offset 0,
    // so the cursor is at 6 and the failing read leaves it there. The two lengths near 2^32 fail
    // with the cursor still at 4, without the slide.
    const TruncatedCase cases[] = {
        // A refill slides what is left to the front: the cursor, past the
        // length word, then stands at 0.
        {"payload cut short", Cat(Word(1000), Pattern(10, 1)), 2, Read::Element, 0},
        {"payload cut, partly held", Cat(Word(1000), Pattern(300, 1)), 200, Read::Element, 0},
        {"length word cut", Cat(Element(Pattern(6, 1)), Bytes{1, 2}), 4, Read::Element, 6},
        {"word cut", Bytes{1, 2, 3}, 1, Read::Word, 0},
        {"peek cut", Bytes{1, 2, 3}, 1, Read::Peek, 0},
        {"length near 2^32", Cat(Word(0xFFFFFFF8u), Pattern(64, 1)), 8, Read::Element, 4},
        {"length 2^32-1", Cat(Word(0xFFFFFFFFu), Pattern(64, 1)), 8, Read::Element, 4},
    };
    for (const TruncatedCase& c : cases) {
        SCOPED_TRACE(c.name);
        CIPCMsgBuffer buf;
        Attach(buf, c.file, c.held);
        // Compared as a std::string because name is a char pointer, and == on two pointers would
        // compare addresses.
        if (c.name == std::string("length word cut")) {
            unsigned char* p = nullptr;
            buf >> p;  // the whole first element
        }
        const ReadResult r = Do(buf, c.read);
        ASSERT_TRUE(r.code.has_value());
        EXPECT_EQ(*r.code, kBufferOutOfRange);
        EXPECT_EQ(buf.CursorPosition(), c.cursorAfter);
        EXPECT_LE(buf.BytesHeld(), buf.Capacity());
        // Nothing was sized from the claimed length.
        EXPECT_LT(buf.Capacity(), 1u << 20);
        buf.Clear();
    }
}

// Has the shape of realloc and answers as realloc does when memory runs out: null, with the old
// block not freed.
void* RefuseEverything(void*, std::size_t) {
    return nullptr;
}

TEST_F(AttachedFile, FailedRefillAllocationLeavesNoStorage) {
    CIPCMsgBuffer buf;
    Attach(buf, Cat(Element(Pattern(5000, 1)), Element(Pattern(3, 2))), 100);
    // Set after Attach, so the first 100 bytes are stored normally and the refusal hits the refill
    // for the 5000-byte payload.
    CAccBuffer::SetStorageReallocForTesting(RefuseEverything);
    const ReadResult r = Do(buf, Read::Element);
    // The hook belongs to the class, not to buf, so it is taken back before any check; left in
    // place it would reach later tests.
    CAccBuffer::SetStorageReallocForTesting(nullptr);
    EXPECT_EQ(r.code, kBufferOutOfRange);
    EXPECT_EQ(buf.Data(), nullptr);
    EXPECT_EQ(buf.Capacity(), 0u);
    EXPECT_EQ(buf.BytesHeld(), 0u);
    // The failed refill gave up the storage, so the code changes from kBufferOutOfRange to the
    // kBufferInvalid of a buffer that never held anything.
    EXPECT_EQ(Do(buf, Read::Word).code, kBufferInvalid);
}

// Covers both ways of having no source, no stream at all and a stream that is not open. Refill
// answers false without throwing and keeps the 8 bytes held.
TEST(IpcMsgBufferRefill, NothingToRefillFrom) {
    CIPCMsgBuffer buf;
    Load(buf, Pattern(8, 1));
    EXPECT_FALSE(buf.Refill(16));
    EXPECT_EQ(buf.BytesHeld(), 8u);
    buf.AttachFileStream(std::make_unique<std::fstream>());  // never opened
    EXPECT_FALSE(buf.Refill(16));
    EXPECT_EQ(buf.BytesHeld(), 8u);
}

}  // namespace
