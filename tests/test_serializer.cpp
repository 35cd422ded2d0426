// Element encodings of the serializer: the same byte vectors on both builds.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "libUtilSerialization/util_serializer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A little-endian length of 4 and then the 32-bit value 1, eight bytes in all. Elements share this
// shape, a four-byte length before the payload, so the first element after the version starts at
// offset 8.
const Bytes kVersionElement = {0x04, 0, 0, 0, 0x01, 0, 0, 0};

// Copies the bytes out, so the result stays valid when the serializer later grows or reloads. A
// null Data() gives an empty vector.
Bytes Held(const CSerializer& s) {
    if (s.Data() == nullptr) return {};
    return Bytes(s.Data(), s.Data() + s.BytesHeld());
}

Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A serializer whose contents are exactly these bytes, cursor after the version.
void Load(CSerializer& s, const Bytes& body) {
    const Bytes all = Cat(kVersionElement, body);
    // The local vector dies on return, so the tests that read after this rely on LoadFromBuffer
    // making its own copy.
    s.LoadFromBuffer(all.data(), static_cast<std::uint32_t>(all.size()));
}

// Returns the code carried by a CIPCMsgBufferException, or -1 when the action ends normally. An
// exception of another type is not caught here and fails the test.
int CodeOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const CIPCMsgBufferException& e) {
        return e.GetErrorCode();
    }
    return -1;
}

// An array of bytes has no padding, so all 16 can be prefilled and compared. The size sits between
// the 20-byte and 8-byte elements used below.
struct Sixteen {
    std::uint8_t bytes[16];
};

// The name becomes part of the test's name, so it must be unique and hold only letters, digits or
// underscores. The expected bytes leave out the version element, which the test puts in front.
struct InsertCase {
    const char* name;
    std::function<void(CSerializer&)> insert;
    Bytes appended;
};

class InsertVectors : public testing::TestWithParam<InsertCase> {};

TEST_P(InsertVectors, AppendsExactlyTheseBytes) {
    CSerializer s;
    GetParam().insert(s);
    EXPECT_EQ(Held(s), Cat(kVersionElement, GetParam().appended));
    EXPECT_EQ(s.GetSize(), kVersionElement.size() + GetParam().appended.size());
    EXPECT_EQ(s.CursorPosition(), 8u) << "appending never moves the cursor";
}

// Lengths count payload bytes, terminator included: "abc" gives 4, and L"ab" gives three 16-bit
// units, so 6. A null narrow string is written like an empty one, but a block without a source
// appends nothing at all, while a block of length zero still writes its four length bytes. For
// U+1F600, subtracting 0x10000 leaves 0xF600; its upper bits give 0xD800 + 0x3D = 0xD83D and its
// low ten bits 0xDC00 + 0x200 = 0xDE00, each stored low byte first.
const InsertCase kInsertCases[] = {
    {"NarrowAbc", [](CSerializer& s) { s << "abc"; }, {0x04, 0, 0, 0, 'a', 'b', 'c', 0}},
    {"NarrowNull",
     [](CSerializer& s) { s << static_cast<const char*>(nullptr); },
     {0x01, 0, 0, 0, 0}},
    {"NarrowEmpty", [](CSerializer& s) { s << ""; }, {0x01, 0, 0, 0, 0}},
    {"NarrowHighBytesPassThrough",
     [](CSerializer& s) { s << "\xC3\xA9"; },
     {0x03, 0, 0, 0, 0xC3, 0xA9, 0}},
    {"WideAb",
     [](CSerializer& s) { s << std::wstring(L"ab"); },
     {0x06, 0, 0, 0, 'a', 0, 'b', 0, 0, 0}},
    {"WideEmpty", [](CSerializer& s) { s << std::wstring(); }, {0x02, 0, 0, 0, 0, 0}},
    {"WideBmpIsOneUnitLittleEndian",
     [](CSerializer& s) { s << std::wstring(L"\u20AC"); },
     {0x04, 0, 0, 0, 0xAC, 0x20, 0, 0}},
    {"WideNonBmpIsASurrogatePair",
     [](CSerializer& s) { s << std::wstring(L"\U0001F600"); },
     {0x06, 0, 0, 0, 0x3D, 0xD8, 0x00, 0xDE, 0, 0}},
    {"BlockOfZeroLength", [](CSerializer& s) { EXPECT_TRUE(s.InsertBlock("x", 0)); }, {0, 0, 0, 0}},
    {"BlockOfThree",
     [](CSerializer& s) { EXPECT_TRUE(s.InsertBlock("xyz", 3)); },
     {0x03, 0, 0, 0, 'x', 'y', 'z'}},
    {"BlockWithoutSource", [](CSerializer& s) { EXPECT_FALSE(s.InsertBlock(nullptr, 5)); }, {}},
    {"FixedUint32",
     [](CSerializer& s) { s << std::uint32_t{0x11223344}; },
     {0x04, 0, 0, 0, 0x44, 0x33, 0x22, 0x11}},
    {"FixedInt16", [](CSerializer& s) { s << std::int16_t{-2}; }, {0x02, 0, 0, 0, 0xFE, 0xFF}},
    {"Chained",
     [](CSerializer& s) { s << "a" << static_cast<const char*>(nullptr) << "b"; },
     {0x02, 0, 0, 0, 'a', 0, 0x01, 0, 0, 0, 0, 0x02, 0, 0, 0, 'b', 0}},
};

INSTANTIATE_TEST_SUITE_P(Serializer, InsertVectors, testing::ValuesIn(kInsertCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Serializer, NewSerializerHoldsOnlyTheVersionElement) {
    CSerializer s;
    EXPECT_EQ(Held(s), kVersionElement);
    EXPECT_EQ(s.GetSize(), 8u);
    EXPECT_EQ(s.CursorPosition(), 8u);
    EXPECT_EQ(s.m_dwVersion, 1u);
    EXPECT_EQ(s.BlockSize(), 1024u);
    // Both sides are compared as ISerializer pointers, so the check holds even if that base does
    // not sit at the start of the object.
    EXPECT_EQ(&s.GetSerializer(), static_cast<ISerializer*>(&s));
}

// Writes the text as an element, then reads it back.
TEST(Serializer, WideStringsRoundTrip) {
    // U+10000 is the lowest code point that needs a surrogate pair, the edge where an off-by-one
    // in the split or the join would show.
    const std::wstring texts[] = {L"", L"ab", L"\u00E9t\u00E9", L"x\U0001F600y", L"\U00010000"};
    for (const auto& text : texts) {
        CSerializer s;
        s << text;
        // Starting from a non-empty value proves that the empty text is really assigned and not
        // just skipped.
        std::wstring out = L"old";
        s >> out;
        EXPECT_EQ(out, text);
        // The cursor must pass the terminator too. For the text with U+1F600 that is 8 + 4 + 10 =
        // 22: four units and a terminator make ten bytes.
        EXPECT_EQ(s.CursorPosition(), s.GetSize());
    }
}

struct WideExtractCase {
    const char* name;
    Bytes element;
    std::wstring expected;  // starting from L"old"
    // Counts the four length bytes as well as the payload, so an element of length 2 consumes 6.
    std::uint32_t consumed;
};

class WideExtractVectors : public testing::TestWithParam<WideExtractCase> {};

TEST_P(WideExtractVectors, ReadsWithinTheElement) {
    CSerializer s;
    // With one more byte held, reading too far would not run off the end; it shows up as a wrong
    // text or cursor instead.
    Load(s, Cat(GetParam().element, {0xEE}));  // a stray byte after the element
    std::wstring text = L"old";
    s >> text;
    EXPECT_EQ(text, GetParam().expected);
    EXPECT_EQ(s.CursorPosition(), 8 + GetParam().consumed);
}

// The text has length / 2 units, rounded down, less the last one. Length 7 gives 3 units and so
// two characters, yet the cursor moves over all 7 bytes and the length field, 11 in all. Length 1
// holds no whole unit and gives an empty text, whereas length 0 leaves the caller's value alone.
const WideExtractCase kWideExtractCases[] = {
    {"LengthTwoIsEmpty", {0x02, 0, 0, 0, 0, 0}, L"", 6},
    {"LengthZeroKeepsTheValue", {0, 0, 0, 0}, L"old", 4},
    {"LengthOneIsEmpty", {0x01, 0, 0, 0, 'z'}, L"", 5},
    {"OddLengthDropsTheHalfUnit", {0x07, 0, 0, 0, 'a', 0, 'b', 0, 0, 0, 'z'}, L"ab", 11},
    // The terminator is not checked: the last unit is dropped whatever it holds.
    {"LastUnitIsDroppedUnchecked", {0x06, 0, 0, 0, 'a', 0, 'b', 0, 'c', 0}, L"ab", 10},
    {"SurrogatePairJoins", {0x06, 0, 0, 0, 0x3D, 0xD8, 0x00, 0xDE, 0, 0}, L"\U0001F600", 10},
};

INSTANTIATE_TEST_SUITE_P(Serializer, WideExtractVectors, testing::ValuesIn(kWideExtractCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Serializer, WideElementLongerThanTheBytesHeldThrowsAndKeepsTheValue) {
    CSerializer s;
    // The element claims 16 bytes and only 2 follow. The check has to come before the assignment,
    // or the old value would be lost when the call throws.
    Load(s, {0x10, 0, 0, 0, 'a', 0});
    std::wstring text = L"old";
    EXPECT_EQ(CodeOf([&] { s >> text; }), kBufferOutOfRange);
    EXPECT_EQ(text, L"old");
}

TEST(Serializer, WideLengthWithTheTopBitSetIsNegativeAndNeverRead) {
    CSerializer s;
    // The length reads as 0x80000000, which is the lowest value of a signed 32-bit integer. A
    // plain signed "length > remaining" test would let it through.
    Load(s, {0x00, 0, 0, 0x80, 'a', 0});
    std::wstring text = L"old";
    EXPECT_EQ(CodeOf([&] { s >> text; }), kBufferOutOfRange);
    EXPECT_EQ(text, L"old");
}

TEST(Serializer, ExtractBlockAsksForRoomThenReads) {
    CSerializer s;
    Bytes payload(16);
    // The values 1 to 16 are distinct and non-zero, so a shifted copy or leftover zero fill cannot
    // pass for the payload.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i + 1);
    ASSERT_TRUE(s.InsertBlock(payload.data(), 16));

    std::uint8_t small[4] = {9, 9, 9, 9};
    std::uint32_t size = sizeof small;
    // The size is both input and output: it brings the room available and, on refusal, takes back
    // the room needed. Since the cursor stays put, the caller can allocate and ask again for the
    // same element.
    EXPECT_FALSE(s.ExtractBlock(small, &size));
    EXPECT_EQ(size, 16u);
    EXPECT_EQ(s.CursorPosition(), 8u);
    EXPECT_EQ(small[0], 9) << "a refused read writes nothing";

    std::uint8_t big[16] = {};
    size = sizeof big;
    EXPECT_TRUE(s.ExtractBlock(big, &size));
    EXPECT_EQ(size, 16u);
    // 8 for the version, 4 for the length and 16 of payload.
    EXPECT_EQ(s.CursorPosition(), 28u);
    EXPECT_EQ(Bytes(big, big + 16), payload);
}

TEST(Serializer, ExtractBlockWithoutDestinationOrSize) {
    CSerializer s;
    ASSERT_TRUE(s.InsertBlock("abc", 3));
    std::uint32_t size = 100;
    // The room offered is ample, so the missing destination alone causes the refusal; the needed
    // size is still reported.
    EXPECT_FALSE(s.ExtractBlock(nullptr, &size));
    EXPECT_EQ(size, 3u);
    std::uint8_t out[4] = {};
    EXPECT_FALSE(s.ExtractBlock(out, nullptr));
    EXPECT_EQ(s.CursorPosition(), 8u);
}

TEST(Serializer, ExtractBlockZeroFillsTheWholeCallerBuffer) {
    CSerializer s;
    ASSERT_TRUE(s.InsertBlock("abc", 3));
    std::uint8_t out[8];
    // The non-zero prefill makes the zero fill visible: bytes 3 to 7 must change although the
    // element holds only three.
    std::memset(out, 0x55, sizeof out);
    std::uint32_t size = sizeof out;
    EXPECT_TRUE(s.ExtractBlock(out, &size));
    // A successful read therefore does not tell the caller how long the element was; only a
    // refused one reports that.
    EXPECT_EQ(size, 8u) << "the caller's size is left as it was";
    EXPECT_EQ(Bytes(out, out + 8), (Bytes{'a', 'b', 'c', 0, 0, 0, 0, 0}));
}

TEST(Serializer, ExtractBlockAtTheEndThrowsOutOfRange) {
    CSerializer s;
    std::uint8_t out[4];
    std::uint32_t size = sizeof out;
    // Running out of elements throws, unlike a buffer that is too small, which returns false.
    // Callers have to handle both outcomes.
    EXPECT_EQ(CodeOf([&] { s.ExtractBlock(out, &size); }), kBufferOutOfRange);
}

TEST(Serializer, FixedSizeFromALargerElementReadsNothing) {
    CSerializer s;
    Bytes twenty(20, 0xAB);
    ASSERT_TRUE(s.InsertBlock(twenty.data(), 20));
    Sixteen value;
    std::memset(value.bytes, 0x11, sizeof value.bytes);
    // Twenty bytes do not fit in sixteen, and the operator neither throws nor reports it. The
    // value and the cursor stay as they were, so the next extraction meets the same element again.
    s >> value;
    EXPECT_EQ(Bytes(value.bytes, value.bytes + 16), Bytes(16, 0x11));
    EXPECT_EQ(s.CursorPosition(), 8u);
}

TEST(Serializer, FixedSizeFromASmallerElementZeroFillsThenCopies) {
    CSerializer s;
    const Bytes eight = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(s.InsertBlock(eight.data(), 8));
    Sixteen value;
    std::memset(value.bytes, 0x11, sizeof value.bytes);
    s >> value;
    EXPECT_EQ(Bytes(value.bytes, value.bytes + 16), Cat(eight, Bytes(8, 0)));
    // 8 for the version, 4 for the length and the element's own 8 bytes; the cursor follows the
    // element's size, not the sixteen of the destination.
    EXPECT_EQ(s.CursorPosition(), 20u);
}

TEST(Serializer, FixedSizeRoundTrip) {
    CSerializer s;
    s << std::uint32_t{0xDEADBEEF} << std::int64_t{-5};
    std::uint32_t a = 0;
    std::int64_t b = 0;
    s >> a >> b;
    EXPECT_EQ(a, 0xDEADBEEFu);
    EXPECT_EQ(b, -5);
}

TEST(Serializer, ResetLeavesExactlyTheVersionElement) {
    CSerializer s;
    // Each insertion takes 4 + 19 bytes, so 300 of them bring the contents to 6908, well past the
    // first block of 1024.
    for (int i = 0; i < 300; ++i) s << "some argument text";
    std::wstring w;
    // Moves the cursor off 8, so that the check after Reset proves it was put back. The text read
    // here does not matter.
    s >> w;
    ASSERT_TRUE(s.Reset());
    EXPECT_EQ(Held(s), kVersionElement);
    EXPECT_EQ(s.CursorPosition(), 8u);
    EXPECT_EQ(s.m_dwVersion, 1u);
}

TEST(Serializer, LoadFromBufferCopiesAndReadsTheVersion) {
    const Bytes stream = {0x04, 0, 0, 0, 0x07, 0, 0, 0, 0x02, 0, 0, 0, 'a', 0};
    CSerializer s;
    s << "previous contents";
    s.LoadFromBuffer(stream.data(), static_cast<std::uint32_t>(stream.size()));
    EXPECT_EQ(Held(s), stream);
    EXPECT_EQ(s.m_dwVersion, 7u);
    EXPECT_EQ(s.CursorPosition(), 8u);
    std::uint8_t out[2] = {};
    std::uint32_t size = 2;
    EXPECT_TRUE(s.ExtractBlock(out, &size));
    EXPECT_EQ(out[0], 'a');
}

// Reloading the serializer's own bytes (to read them again from the start)
// copies them before the storage is wiped.
TEST(Serializer, LoadFromBufferOfItsOwnBytesKeepsThem) {
    const Bytes stream = {0x04, 0, 0, 0, 0x07, 0, 0, 0, 0x02, 0, 0, 0, 'a', 0, 0x01, 0, 0, 0, 'b'};
    CSerializer s;
    s.LoadFromBuffer(stream.data(), static_cast<std::uint32_t>(stream.size()));
    for (std::uint32_t skip : {0u, 8u}) {
        // Taken from the separate stream before the load, so the expectation does not depend on
        // storage that the call may overwrite or move.
        const Bytes expected(stream.begin() + skip, stream.end());
        s.LoadFromBuffer(s.Data() + skip, static_cast<std::uint32_t>(expected.size()));
        EXPECT_EQ(Held(s), expected) << skip;
    }
    // The second load starts with a length of 2, yet the version is still taken from the four
    // bytes at offset 4: 0x61, 0, 1, 0, which read low byte first give 0x00010061.
    EXPECT_EQ(s.m_dwVersion, 0x00010061u) << "the second load starts at the former first element";
    EXPECT_EQ(s.CursorPosition(), 8u);
}

TEST(Serializer, LoadFromBufferOfFewerThanEightBytesIsOutOfRange) {
    const Bytes stream = {0x04, 0, 0, 0, 0x07};
    CSerializer s;
    // The version element alone needs eight bytes, and five cover its length and only one byte of
    // its value.
    EXPECT_EQ(CodeOf([&] { s.LoadFromBuffer(stream.data(), 5); }), kBufferOutOfRange);
}

// A reload into a buffer already grown past the file-mode threshold must
// stay in memory, where the reads find it.
// A step of 0 is no step: the buffer keeps the default, and a reload grows by
// the same rule as an append.
TEST(Serializer, LoadFromBufferGrowsByTheBlockRuleEvenAfterAZeroStep) {
    CSerializer s;
    s.SetBlockSize(0);
    EXPECT_EQ(s.BlockSize(), 1024u);
    Bytes stream = kVersionElement;
    // The padding does not form a valid element. The load still succeeds, because it interprets
    // nothing beyond the version.
    stream.resize(3000, 'x');
    s.LoadFromBuffer(stream.data(), static_cast<std::uint32_t>(stream.size()));
    // 1024 + 3000 is 4024, and the next multiple of 1024 is 4096.
    EXPECT_EQ(s.Capacity(), 4096u) << "the smallest multiple of 1024 above 1024 + 3000";
    EXPECT_EQ(Held(s), stream);
    EXPECT_EQ(s.CursorPosition(), 8u);
}

TEST(Serializer, LoadFromBufferPastTheThresholdStaysInMemory) {
    Bytes stream = kVersionElement;
    const Bytes big(kFileModeThreshold + 4096, 'q');
    const std::uint32_t n = static_cast<std::uint32_t>(big.size());
    // The length is written by hand, low byte first, with its top byte fixed at zero, so the
    // payload must stay below 16 MiB.
    stream.insert(stream.end(), {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                 static_cast<std::uint8_t>(n >> 16), 0});
    stream.insert(stream.end(), big.begin(), big.end());

    CSerializer s;
    // The first round grows the buffer past the threshold; the second loads into that grown
    // buffer.
    for (int round = 0; round < 2; ++round) {
        s.LoadFromBuffer(stream.data(), static_cast<std::uint32_t>(stream.size()));
        EXPECT_FALSE(s.InFileMode()) << "round " << round;
        EXPECT_EQ(s.FileName()[0], L'\0');
        ASSERT_EQ(s.GetSize(), stream.size());
        EXPECT_GE(s.Capacity(), kFileModeThreshold);
        unsigned char* payload = nullptr;
        std::uint32_t size = 0;
        // With a size of 0 this only asks for the length, which shows that the large element can
        // be reached without copying it.
        EXPECT_FALSE(s.ExtractBlock(&payload, &size));
        EXPECT_EQ(size, n);
    }
}

TEST(Serializer, AttachBufferTakesTheMemoryWithBlocksOf32K) {
    const Bytes stream = {0x04, 0, 0, 0, 0x03, 0, 0, 0, 0x04, 0, 0, 0, 'a', 'b', 'c', 0};
    // The serializer becomes the owner of this block, so it comes from the buffer's own allocator
    // and the test never frees it.
    unsigned char* memory = CAccBuffer::AllocateStorage(static_cast<std::uint32_t>(stream.size()));
    ASSERT_NE(memory, nullptr);
    std::memcpy(memory, stream.data(), stream.size());

    CSerializer s;
    s << "previous contents";
    s.AttachBuffer(memory, static_cast<std::uint32_t>(stream.size()));
    EXPECT_EQ(s.Data(), memory);
    EXPECT_EQ(s.Capacity(), stream.size());
    EXPECT_EQ(s.GetSize(), stream.size());
    EXPECT_EQ(s.BlockSize(), 32768u);
    EXPECT_TRUE(s.OwnsData());
    EXPECT_EQ(s.m_dwVersion, 3u);
    EXPECT_EQ(s.CursorPosition(), 8u);

    s << "d";  // grows by the new block size
    // The new element takes 4 + 2 bytes, which makes 22 and no longer fits the 16 attached. The
    // step is now 32768, so one block is enough.
    EXPECT_EQ(s.Capacity(), 32768u);
    std::uint8_t out[4] = {};
    std::uint32_t size = sizeof out;
    EXPECT_TRUE(s.ExtractBlock(out, &size));
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{'a', 'b', 'c', 0}));
}

// The serializer's own block, handed back to it, is kept and read again.
TEST(Serializer, AttachBufferOfItsOwnStorageKeepsIt) {
    const Bytes stream = {0x04, 0, 0, 0, 0x03, 0, 0, 0, 0x02, 0, 0, 0, 'a', 0};
    CSerializer s;
    s.LoadFromBuffer(stream.data(), static_cast<std::uint32_t>(stream.size()));
    std::wstring text;
    s >> text;
    // Handed back as the owner would: the block is the serializer's own.
    auto* storage = const_cast<unsigned char*>(s.Data());
    // Freeing the current storage before taking the new block would destroy the very bytes being
    // attached, so this case must be recognised.
    s.AttachBuffer(storage, s.BytesHeld());
    EXPECT_EQ(s.Data(), storage);
    EXPECT_EQ(Held(s), stream);
    EXPECT_EQ(s.m_dwVersion, 3u);
    EXPECT_EQ(s.CursorPosition(), 8u);
}

TEST(Serializer, AttachBufferForgetsAFileNameLeftBehind) {
    unsigned char* memory = CAccBuffer::AllocateStorage(8);
    ASSERT_NE(memory, nullptr);
    std::memcpy(memory, kVersionElement.data(), 8);
    CSerializer s;
    ASSERT_TRUE(s.NameFile(L"left-behind"));
    s.AttachBuffer(memory, 8);
    EXPECT_EQ(s.FileName()[0], L'\0');
    // If the flag outlived the attach, the serializer could still delete a file its contents no
    // longer have anything to do with.
    EXPECT_FALSE(s.DeletesFile());
}

TEST(Serializer, AssignmentCopiesTheBytesAndRestartsAfterTheVersion) {
    CSerializer source;
    const Bytes stream = {0x04, 0, 0, 0, 9, 0, 0, 0, 0x04, 0, 0, 0, 'z', 0, 0, 0};
    source.LoadFromBuffer(stream.data(), static_cast<std::uint32_t>(stream.size()));
    // Makes the member and the bytes disagree, so the 9 expected in the target shows that
    // assignment reads the version from the copied bytes.
    source.m_dwVersion = 1;  // version 9 in the bytes only
    std::wstring ignored;
    source >> ignored;

    CSerializer target;
    target << "other";
    target = source;
    EXPECT_EQ(Held(target), Held(source));
    EXPECT_NE(target.Data(), source.Data());
    EXPECT_EQ(target.m_dwVersion, 9u);
    EXPECT_EQ(target.CursorPosition(), 8u);
    std::wstring text;
    target >> text;
    EXPECT_EQ(text, L"z");

    CSerializer& alias = target;
    target = alias;
    // 16 is where the extraction above left the cursor, 8 + 4 + 4. An ordinary assignment would
    // have put it back to 8.
    EXPECT_EQ(target.CursorPosition(), 16u) << "self-assignment changes nothing";
}

// Slot index of a virtual member, read from its pointer-to-member: under the
// Itanium C++ ABI (both builds) it holds 1 + the slot's byte offset in the
// virtual table. -1 under another ABI.
template <typename Member>
std::ptrdiff_t SlotOf(Member member) {
    std::ptrdiff_t words[2] = {};
    if constexpr (sizeof(Member) == sizeof words) {
        std::memcpy(words, &member, sizeof words);
        // An odd first word marks a virtual member. With 8-byte pointers slot 2 is stored as 17,
        // and (17 - 1) / 8 gives 2 back.
        if (words[0] % 2 == 1) return (words[0] - 1) / static_cast<std::ptrdiff_t>(sizeof(void*));
    }
    return -1;
}

// Objects built elsewhere call through these slots: their order is fixed.
TEST(Serializer, VirtualSlotsStandInTheirFixedOrder) {
    using ObjectOp = ISerializer& (ISerializer::*)(ISerializable&);
    if (SlotOf(&ISerializer::GetSize) < 0) GTEST_SKIP() << "not the Itanium C++ ABI";
    EXPECT_EQ(SlotOf(&ISerializer::GetSize), 0);
    EXPECT_EQ(SlotOf(&ISerializer::GetSerializer), 1);
    EXPECT_EQ(SlotOf(&ISerializer::ExtractBlock), 2);
    EXPECT_EQ(SlotOf(&ISerializer::InsertBlock), 3);
    // The cast picks the overload that takes an ISerializable; without it the operator's name
    // could stand for several functions.
    EXPECT_EQ(SlotOf(static_cast<ObjectOp>(&ISerializer::operator>>)), 4);
    EXPECT_EQ(SlotOf(static_cast<ObjectOp>(&ISerializer::operator<<)), 5);
    EXPECT_EQ(SlotOf(&ISerializer::Reset), 6);
    EXPECT_EQ(SlotOf(&ISerializer::LoadFromBuffer), 7);
    EXPECT_EQ(SlotOf(&ISerializer::AttachBuffer), 8);
    EXPECT_EQ(SlotOf(&ISerializable::Serialize), 1);
    EXPECT_EQ(SlotOf(&ISerializable::Deserialize), 2);
}

// Works only with a CSerializer behind the interface, because both methods downcast to reach the
// operators for plain values. The fields must be read in the order they were written, as elements
// carry no names or types.
class Pair : public ISerializable {
  public:
    bool Serialize(ISerializer& serializer) override {
        seen = &serializer;
        static_cast<CSerializer&>(serializer) << first << second;
        return true;
    }
    bool Deserialize(ISerializer& serializer) override {
        seen = &serializer;
        static_cast<CSerializer&>(serializer) >> first >> second;
        return true;
    }
    std::uint32_t first = 0;
    std::wstring second;
    ISerializer* seen = nullptr;
};

TEST(Serializer, SerializableObjectsWriteAndReadThemselves) {
    CSerializer s;
    Pair out;
    out.first = 42;
    out.second = L"pair";
    ISerializer& iface = s;
    EXPECT_EQ(&(iface << out), &iface);
    EXPECT_EQ(out.seen, &iface);
    // The second length is 0x0A: "pair" and its terminator make five units of two bytes. The
    // object itself adds no framing around its two elements.
    EXPECT_EQ(Held(s), Cat(kVersionElement, {0x04, 0,   0, 0,   42, 0,   0, 0,   0x0A, 0, 0,
                                             0,    'p', 0, 'a', 0,  'i', 0, 'r', 0,    0, 0}));
    Pair in;
    EXPECT_EQ(&(iface >> in), &iface);
    EXPECT_EQ(in.first, 42u);
    EXPECT_EQ(in.second, L"pair");
}

}  // namespace
