// The one element reader over foreign bytes, and what the tools make of it:
// statuses and offsets, sentences for what is cut short, and the check that
// bytes begin as a command message.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/msg_elements.h"
#include "libUtilSerialization/util_element_reader.h"
#include "support/cmdmsg_bytes.h"

namespace {

using serialization::ElementReader;
using serialization::ElementStatus;
using serialization::ElementView;
using testing_support::Element;
using testing_support::Le32;

// What one call to Next must leave behind. payload is compared only after kRead, while offsetAfter
// and length are checked for each status, so a failed read also has to leave the reader in a known
// state.
struct Step {
    ElementStatus status;
    std::string payload;  // for kRead
    std::size_t offsetAfter;
    std::uint32_t length;  // the length word fetched
};

// The steps of a case run on one reader, in order, so each expected offset builds on the step
// before it.
struct ReaderCase {
    const char* name;
    std::string bytes;
    std::vector<Step> steps;
};

TEST(ElementReader, ReadsEachLengthOnceAndStopsWhereTheBytesDoNotHoldIt) {
    // Offsets count the 4-byte length word: Element("abc") ends at 4 + 3 = 7 and the empty element
    // after it at 7 + 4 = 11. The cut payload is asked for twice to show that the refused read
    // moved nothing. In the last case 0xFFFFFFFC + 4 is 0 in 32 bits, so a bounds check that adds
    // before comparing would accept it.
    const ReaderCase cases[] = {
        {"empty", "", {{ElementStatus::kEnd, "", 0, 0}}},
        {"two elements, then the end",
         Element("abc") + Element(""),
         {{ElementStatus::kRead, "abc", 7, 3},
          {ElementStatus::kRead, "", 11, 0},
          {ElementStatus::kEnd, "", 11, 0}}},
        {"a length word cut to 3 bytes",
         Element("x") + std::string(3, '\x01'),
         {{ElementStatus::kRead, "x", 5, 1}, {ElementStatus::kLengthCut, "", 5, 0}}},
        {"a payload cut short stays unread",
         Le32(10) + "abcdef",
         {{ElementStatus::kPayloadCut, "", 0, 10}, {ElementStatus::kPayloadCut, "", 0, 10}}},
        {"a length that would wrap a 32-bit sum",
         Le32(0xFFFFFFFCu) + "abcdefgh",
         {{ElementStatus::kPayloadCut, "", 0, 0xFFFFFFFCu}}},
    };
    for (const ReaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        ElementReader reader(c.bytes);
        for (const Step& step : c.steps) {
            ElementView view;
            ASSERT_EQ(reader.Next(&view), step.status);
            EXPECT_EQ(reader.Offset(), step.offsetAfter);
            EXPECT_EQ(reader.Length(), step.length);
            // The view is filled in by a successful read; after any other status there is no
            // payload to compare.
            if (step.status != ElementStatus::kRead) continue;
            EXPECT_EQ(tools::ElementData(view), step.payload);
            // The view lies inside the bytes it was read from.
            EXPECT_GE(view.data(), reinterpret_cast<const unsigned char*>(c.bytes.data()));
            EXPECT_LE(view.data() + view.size(),
                      reinterpret_cast<const unsigned char*>(c.bytes.data() + c.bytes.size()));
        }
    }
}

// The start is 8 in a message of 7 bytes. Remaining must be 0, because 7 - 8 in unsigned
// arithmetic would be a huge count that lets later reads through.
TEST(ElementReader, AStartPastTheBytesReadsAsCut) {
    const std::string bytes = Element("abc");
    ElementReader reader(bytes, bytes.size() + 1);
    ElementView view;
    EXPECT_EQ(reader.Next(&view), ElementStatus::kLengthCut);
    EXPECT_EQ(reader.Remaining(), 0u);
}

// With a 16-byte control block the version takes bytes 0 to 7 and the control block 8 to 27, so
// the name element starts at byte 28. The offsets in the expected sentences below rest on this.
std::string Header(const std::string& control, const std::string& name,
                   const std::string& identity) {
    return Element(Le32(1)) + Element(control) + Element(name) + Element(identity);
}

TEST(CommandMessageCheck, NamesTheElementAndTheByteWhereTheBytesStopBeingOne) {
    const std::string control(16, '\0');
    // The length is given because the text holds zero bytes; built from the literal alone, the
    // string would end after the N. The four bytes are N and its terminator in UTF-16LE.
    const std::string name("N\0\0\0", 4);
    const std::string whole = Header(control, name, std::string("I\0\0\0", 4));
    struct Case {
        const char* name;
        std::string bytes;
        std::string why;
    };
    // The offset named is where the failing element begins. For "hello world" the first four
    // bytes, "hell", read as a little-endian length are 0x6C6C6568 = 1819043176, and 11 - 4 = 7
    // bytes follow. In the last case the 4-byte name element adds 8 bytes to 28, so the message
    // ends at byte 36.
    const Case cases[] = {
        {"a whole header", whole, ""},
        {"a whole header and arguments", whole + Element("arg"), ""},
        {"text", "hello world",
         "not a V2 command message: the version element at byte 0 claims 1819043176 bytes, "
         "but only 7 follow"},
        {"64 zero bytes", std::string(64, '\0'),
         "not a V2 command message: the version element at byte 0 has length 0, not 4"},
        {"nothing", "",
         "not a V2 command message: the version element is missing: the message "
         "ends at byte 0"},
        {"a version only", Element(Le32(1)),
         "not a V2 command message: the control-block element is missing: the message ends at "
         "byte 8"},
        {"a control block cut short", Element(Le32(1)) + Le32(16) + std::string(5, '\0'),
         "not a V2 command message: the control-block element at byte 8 claims 16 bytes, but "
         "only 5 follow"},
        {"a name whose length word is cut",
         Element(Le32(1)) + Element(control) + std::string("\x04\x00", 2),
         "not a V2 command message: the command-name element at byte 28 is cut short: its "
         "4-byte length has only 2 bytes"},
        {"no identity", Element(Le32(1)) + Element(control) + Element(name),
         "not a V2 command message: the identity element is missing: the message ends at byte "
         "36"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tools::WhyNotV2CommandMessage(c.bytes), c.why) << c.name;
    }
}

// By default the bytes must split to their very end; with a count and false, that many leading
// elements are enough and what follows them is not an error.
TEST(SavedMessageElements, SplitWholeOrLeading) {
    const std::string bytes = Element("a") + Element("bc") + Element("");
    std::vector<std::string> all;
    EXPECT_TRUE(tools::SplitElements(bytes, &all));
    EXPECT_EQ(all, (std::vector<std::string>{"a", "bc", ""}));
    std::vector<std::string> cut;
    // One byte cannot hold a 4-byte length word, so the three good elements before it do not make
    // the split succeed.
    EXPECT_FALSE(tools::SplitElements(bytes + "\x01", &cut)) << "a stray byte at the end";
    std::vector<std::string> two;
    EXPECT_TRUE(tools::SplitElements(bytes, &two, 2, false));
    EXPECT_EQ(two, (std::vector<std::string>{"a", "bc"}));
    std::vector<std::string> four;
    EXPECT_FALSE(tools::SplitElements(bytes, &four, 4, false)) << "only three are there";
}

}  // namespace
