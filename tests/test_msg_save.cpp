// The command manager's saved messages (--save) and what compares them across
// builds: the file names and bytes written, the masking of the identity's
// numbers and a body file's path, the digest lines, and the hash they carry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/msg_compare.h"
#include "common/msg_save.h"
#include "common/sha256.h"
#include "support/cmdmsg_bytes.h"
#include "support/spill_setting.h"

namespace {

using testing_support::BuildMessage;
using testing_support::Element;
using testing_support::Utf16LeZ;

// u8string gives char8_t text, which does not convert to std::string by itself, so it is copied
// byte by byte. The result is UTF-8 whatever the system's code page is.
std::string Utf8(const std::filesystem::path& path) {
    const std::u8string s = path.u8string();
    return std::string(s.begin(), s.end());
}

std::string ReadBytes(const std::filesystem::path& path) {
    // Binary mode, because text mode on Windows would change line ends and stop at some control
    // bytes. A file that cannot be opened yields an empty string, so comparing it with expected
    // bytes fails.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
    // Opening this way empties a file that already exists, so a second write replaces the first.
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> FileNames(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        names.push_back(Utf8(e.path().filename()));
    }
    // A directory iterator gives its entries in no fixed order, while ElementsAre compares them in
    // order.
    std::sort(names.begin(), names.end());
    return names;
}

// A message in file form naming path.
std::string FileForm(const std::wstring& command, const std::wstring& identity,
                     const std::wstring& path) {
    // The 2 marks file form, where 0 marks memory form. The path follows the identity as one more
    // element, in UTF-16 with its closing zero unit.
    return BuildMessage(command, identity, 2, {}) + Element(Utf16LeZ(path));
}

// ---- SHA-256 -----------------------------------------------------------------

TEST(Sha256, KnownDigests) {
    struct Case {
        std::string input;
        const char* digest;
    };
    // The third input needs 56 bytes plus one marker byte plus eight length bytes, 65 in all, so
    // padding spills into a second 64-byte block. The last input runs through thousands of blocks.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // 56 bytes: the padding no longer fits the block.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        // Only the first 20 characters go into the trace, so a failure does not print a million
        // letters.
        SCOPED_TRACE(c.input.substr(0, 20));
        EXPECT_EQ(tools::Sha256Hex(c.input), c.digest);
        // Fed in uneven pieces that straddle the blocks.
        tools::Sha256 pieces;
        // Piece sizes run 1, 4, 13, 40, 24, 73 and so on, and stay between 1 and 97, so some end
        // inside a block and some are longer than one. The minimum trims the last piece: "abc" is
        // fed as "a", then "bc". An empty input skips the loop and hashes nothing.
        for (std::size_t at = 0, n = 1; at < c.input.size(); at += n, n = n * 3 % 97 + 1) {
            pieces.Update(c.input.data() + at, std::min(n, c.input.size() - at));
        }
        EXPECT_EQ(pieces.HexDigest(), c.digest);
    }
}

// ---- masking -----------------------------------------------------------------

std::string Masked(const std::string& bytes) {
    std::string why;
    const std::optional<std::string> m = tools::MaskVolatileParts(bytes, &why);
    // ASSERT_TRUE cannot be used in a function that returns a value. A refusal marks the test as
    // failed and gives back an empty string, so the caller can go on.
    EXPECT_TRUE(m.has_value()) << why;
    return m.value_or(std::string());
}

TEST(MaskVolatileParts, RewritesTheIdentityNumbersAndNothingElse) {
    const std::string bytes =
        BuildMessage(L"CMD_X", L"0105CMD_X123456789_4242_5150", 0, {"a b", "10.0.0.1"});
    // Building the expected message anew also checks the framing: the numbers take 19 characters
    // and the placeholders 18, so the identity element must come out one UTF-16 unit shorter, with
    // its length to match.
    const std::string expected =
        BuildMessage(L"CMD_X", L"0105CMD_X<tick>_<pid>_<tid>", 0, {"a b", "10.0.0.1"});
    EXPECT_EQ(Masked(bytes), expected);
}

TEST(MaskVolatileParts, EqualWhereOnlyTheNumbersOrTheBodyPathDiffer) {
    struct Pair {
        const char* label;
        std::string a;
        std::string b;
    };
    // The first number may carry a minus sign, which has to vanish into the placeholder with the
    // digits. The paths differ in length and in style, one with slashes and one with a drive and
    // backslashes, and must still mask to the same bytes.
    const Pair pairs[] = {
        {"numbers of other lengths and a negative tick",
         BuildMessage(L"CMD_X", L"0105CMD_X7_1_2", 0, {"x"}),
         BuildMessage(L"CMD_X", L"0105CMD_X-2147483000_123456_4294967", 0, {"x"})},
        {"body file paths of other lengths",
         FileForm(L"CMD_X", L"0105CMD_X1_2_3", L"/tmp/local/temp/mst123456.tmp"),
         FileForm(L"CMD_X", L"0105CMD_X44_55_66", L"Z:\\work\\local\\temp\\mst9A.tmp")},
    };
    for (const Pair& p : pairs) {
        SCOPED_TRACE(p.label);
        // Guards the table itself: two equal inputs would pass the next check without testing the
        // masking.
        EXPECT_NE(p.a, p.b);
        EXPECT_EQ(Masked(p.a), Masked(p.b));
    }
}

TEST(MaskVolatileParts, DifferentWhereAnythingElseDiffers) {
    const std::string base = BuildMessage(L"CMD_X", L"0105CMD_X1_2_3", 0, {"10.0.0.1"});
    std::string result = base;
    result[20] = '\x01';  // the result code in the control block
    const std::string header = BuildMessage(L"CMD_X", L"0105CMD_X1_2_3", 0, {});
    struct Pair {
        const char* label;
        std::string a;
        std::string b;
    };
    // The command case changes the identity too, since an identity naming another command is
    // refused, not compared. The extra argument is empty, so it differs only by the element that
    // holds it.
    const Pair pairs[] = {
        {"an argument byte", base, BuildMessage(L"CMD_X", L"0105CMD_X1_2_3", 0, {"10.0.0.2"})},
        {"one argument more", base, BuildMessage(L"CMD_X", L"0105CMD_X1_2_3", 0, {"10.0.0.1", ""})},
        {"the command", base, BuildMessage(L"CMD_Y", L"0105CMD_Y1_2_3", 0, {"10.0.0.1"})},
        {"the control block", base, result},
        // Only in file form is the element after the identity a path.
        {"a wide argument in memory form", header + Element(Utf16LeZ(L"/a")),
         header + Element(Utf16LeZ(L"/b"))},
    };
    for (const Pair& p : pairs) {
        SCOPED_TRACE(p.label);
        // Masked also expects both sides to be accepted, so a difference cannot come from one of
        // them being refused.
        EXPECT_NE(Masked(p.a), Masked(p.b));
    }
}

TEST(MaskVolatileParts, RefusesWhatIsNotAWholeMessageWithAnIdentity) {
    const std::string good = BuildMessage(L"CMD_X", L"0105CMD_X1_2_3", 0, {"a"});
    struct Case {
        const char* label;
        std::string bytes;
    };
    // The identity cases break one rule each: prefix, command, three numbers, no empty number,
    // nothing after the last. In the final case the identity has 14 characters, so keeping 28
    // bytes drops just the two bytes of the zero unit.
    const Case cases[] = {
        {"cut short", good.substr(0, good.size() - 1)},
        {"a stray byte after the last element", good + "x"},
        {"only the version", testing_support::FromHex("04 00 00 00 01 00 00 00")},
        {"another prefix", BuildMessage(L"CMD_X", L"0106CMD_X1_2_3", 0, {})},
        {"another command in the identity", BuildMessage(L"CMD_X", L"0105CMD_Y1_2_3", 0, {})},
        {"two numbers", BuildMessage(L"CMD_X", L"0105CMD_X1_2", 0, {})},
        {"a number missing", BuildMessage(L"CMD_X", L"0105CMD_X1__3", 0, {})},
        {"text after the numbers", BuildMessage(L"CMD_X", L"0105CMD_X1_2_3x", 0, {})},
        {"an identity without its zero unit",
         testing_support::FromHex(testing_support::kFreshHeaderHex) + Element(Utf16LeZ(L"CMD_X")) +
             Element(Utf16LeZ(L"0105CMD_X1_2_3").substr(0, 28))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string why;
        EXPECT_FALSE(tools::MaskVolatileParts(c.bytes, &why).has_value());
        // A refusal has to come with a reason, because callers show this text to explain the
        // failure.
        EXPECT_FALSE(why.empty());
    }
}

// ---- saving ------------------------------------------------------------------

TEST(MessageSaver, WritesEachMessageAndCopiesABodyFile) {
    testing_support::ScratchDir scratch;
    const std::filesystem::path body = scratch.Path() / "mst0001.tmp";
    // The long argument makes the body larger than 64 KiB, so a copy that stopped after one buffer
    // of that size would be noticed.
    const std::string bodyBytes =
        BuildMessage(L"CMPEXAV2_PUT_BLACK_LIST", L"0105CMPEXAV2_PUT_BLACK_LIST9_8_7", 0,
                     {std::string(70000, 'b'), "10.0.0.1"});
    WriteBytes(body, bodyBytes);

    // Neither of the two folder levels exists yet, so the saver has to make the parents as well.
    const std::filesystem::path dir = scratch.Path() / "saved" / "deeper";
    tools::MessageSaver saver(Utf8(dir));
    ASSERT_TRUE(saver.Ok());
    const std::string purge = BuildMessage(L"CMPEXAV2_PURGE_BLACK_LIST", L"id", 0, {});
    const std::string spilled =
        FileForm(L"CMPEXAV2_PUT_BLACK_LIST", L"0105CMPEXAV2_PUT_BLACK_LIST9_8_7", body.wstring());
    struct Case {
        const char* label;
        std::string bytes;
    };
    // The command ends up in a file name, so "../x" must not get there, or the file could land
    // outside the folder. Bytes that cannot be parsed are kept too: both kinds are saved under
    // "unknown", and Save still reports success.
    const Case cases[] = {
        {"memory form", purge},
        {"file form", spilled},
        {"a name that is no file name", BuildMessage(L"../x", L"id", 0, {})},
        {"not a message", testing_support::FromHex("04 00 00 00")},
    };
    for (const Case& c : cases) {
        std::string why;
        // This process wrote the body file, so naming the current user as sender meets the
        // ownership rule and lets it be copied.
        EXPECT_TRUE(saver.Save(c.bytes, platform::CurrentUserIdentity(), &why))
            << c.label << ": " << why;
    }

    // The number counts calls to Save, not files: the second message and its body share 000002.
    // The body is listed first only because the names are sorted.
    EXPECT_THAT(FileNames(dir), testing::ElementsAre("000001-CMPEXAV2_PURGE_BLACK_LIST.msg",
                                                     "000002-CMPEXAV2_PUT_BLACK_LIST.body",
                                                     "000002-CMPEXAV2_PUT_BLACK_LIST.msg",
                                                     "000003-unknown.msg", "000004-unknown.msg"));
    EXPECT_EQ(ReadBytes(dir / "000001-CMPEXAV2_PURGE_BLACK_LIST.msg"), purge);
    EXPECT_EQ(ReadBytes(dir / "000002-CMPEXAV2_PUT_BLACK_LIST.msg"), spilled);
    EXPECT_EQ(ReadBytes(dir / "000002-CMPEXAV2_PUT_BLACK_LIST.body"), bodyBytes);
    // What is not a message is written out unchanged, all four bytes of it.
    EXPECT_EQ(ReadBytes(dir / "000004-unknown.msg"), cases[3].bytes);
    // Copied, not taken: deleting it is the reading side's job.
    EXPECT_TRUE(std::filesystem::exists(body));
}

TEST(MessageSaver, ReportsABodyFileItCannotCopyAndKeepsThePipeBytes) {
    testing_support::ScratchDir scratch;
    tools::MessageSaver saver(Utf8(scratch.Path()));
    ASSERT_TRUE(saver.Ok());
    const std::string gone =
        FileForm(L"CMD_X", L"0105CMD_X1_2_3", (scratch.Path() / "no-such.tmp").wstring());
    std::string why;
    // False here speaks of the body alone. The message itself is already on disk, as the checks
    // below show, so a missing body does not cost the pipe bytes.
    EXPECT_FALSE(saver.Save(gone, platform::CurrentUserIdentity(), &why));
    // The reason must name the path, or nobody could tell which body was lost.
    EXPECT_THAT(why, testing::HasSubstr("no-such.tmp"));
    EXPECT_THAT(FileNames(scratch.Path()), testing::ElementsAre("000001-CMD_X.msg"));
    EXPECT_EQ(ReadBytes(scratch.Path() / "000001-CMD_X.msg"), gone);
}

// The saver reads what a peer names only as the reading side would: a peer
// must not be able to have another user's file, or any file, copied out.
TEST(MessageSaver, CopiesOnlyASpillFormBodyFileThatTheSenderOwns) {
    testing_support::ScratchDir scratch;
    const std::filesystem::path owned = scratch.Path() / "mst0002.tmp";
    const std::filesystem::path plain = scratch.Path() / "secret.txt";
    // These contents are no message at all, so the outcome rests on the name and the owner and not
    // on what the file holds.
    WriteBytes(owned, "body");
    WriteBytes(plain, "secret");
    struct Case {
        const char* label;
        std::filesystem::path body;
        platform::SenderIdentity sender;
    };
    // Each case breaks a single condition. The first two use a proper spill name with the wrong
    // sender or none; the last has the right sender but a name that does not fit.
    const Case cases[] = {
        {"a file of another user", owned, platform::SenderIdentity("not-the-owner")},
        {"no sender known", owned, platform::SenderIdentity()},
        {"a name not of the spill form", plain, platform::CurrentUserIdentity()},
    };
    const std::filesystem::path dir = scratch.Path() / "saved";
    tools::MessageSaver saver(Utf8(dir));
    ASSERT_TRUE(saver.Ok());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string why;
        EXPECT_FALSE(
            saver.Save(FileForm(L"CMD_X", L"0105CMD_X1_2_3", c.body.wstring()), c.sender, &why));
    }
    // The messages may be saved as usual, so the folder need not be empty; what must not appear is
    // a copied body.
    for (const std::string& name : FileNames(dir))
        EXPECT_EQ(name.find(".body"), std::string::npos) << name;
    EXPECT_EQ(ReadBytes(plain), "secret");
}

TEST(MessageSaver, NotOkWhenTheFolderCannotBeMade) {
    testing_support::ScratchDir scratch;
    // A folder cannot be made below a regular file, whatever rights the user has, so this fails
    // the same way on both platforms. The constructor reports it through Ok() and does not throw.
    WriteBytes(scratch.Path() / "a-file", "x");
    tools::MessageSaver saver(Utf8(scratch.Path() / "a-file" / "below"));
    EXPECT_FALSE(saver.Ok());
}

// ---- digests -----------------------------------------------------------------

TEST(SavedDigests, MaskedFolderDigestsCompareAcrossBuildsAndRoundTrip) {
    testing_support::ScratchDir scratch;
    const std::filesystem::path a = scratch.Path() / "a";
    const std::filesystem::path b = scratch.Path() / "b";
    std::filesystem::create_directories(a);
    std::filesystem::create_directories(b);
    // The two folders differ in the file's running number and in the three identity numbers.
    // Neither may reach the digest, or two builds that send the same message would never compare
    // as equal.
    WriteBytes(a / "000001-CMD_X.msg", BuildMessage(L"CMD_X", L"0105CMD_X1_2_3", 0, {"x"}));
    WriteBytes(b / "000007-CMD_X.msg", BuildMessage(L"CMD_X", L"0105CMD_X99_88_77", 0, {"x"}));
    // Must be passed over: the digest list is expected to hold one entry, and this file has no
    // saved-message name.
    WriteBytes(a / "notes.txt", "not a saved message");

    std::vector<tools::SavedDigest> da;
    std::vector<tools::SavedDigest> db;
    std::string why;
    ASSERT_TRUE(tools::DigestSavedFolder(Utf8(a), &da, &why)) << why;
    ASSERT_TRUE(tools::DigestSavedFolder(Utf8(b), &db, &why)) << why;
    ASSERT_EQ(da.size(), 1u);
    EXPECT_EQ(da, db);
    EXPECT_EQ(da[0].command, "CMD_X");
    EXPECT_EQ(da[0].kind, "msg");
    const std::string masked = Masked(BuildMessage(L"CMD_X", L"0105CMD_X1_2_3", 0, {"x"}));
    // Size, hash and hex all describe the masked bytes, not the file as it lies on disk.
    EXPECT_EQ(da[0].size, masked.size());
    EXPECT_EQ(da[0].sha256, tools::Sha256Hex(masked));
    EXPECT_EQ(da[0].hex, testing_support::ToHex(masked));

    tools::SavedDigest back;
    ASSERT_TRUE(tools::ParseDigest(tools::FormatDigest(da[0]), &back));
    EXPECT_EQ(back, da[0]);
    // The hex text is compared by itself too, so its round trip is checked whether or not the
    // equality operator looks at it.
    EXPECT_EQ(back.hex, da[0].hex);
    // Right at the start, but "abc" stands where a hash of 64 hex digits belongs, so the line is
    // refused.
    EXPECT_FALSE(tools::ParseDigest("CMD_X msg 12 abc", &back));

    // One command saved twice cannot be compared with one saved once.
    WriteBytes(a / "000002-CMD_X.msg", BuildMessage(L"CMD_X", L"0105CMD_X4_5_6", 0, {"x"}));
    // Both files mask to the same bytes, since only their identity numbers differ. Even so the
    // folder is refused: the command alone decides what counts as a repeat, not the contents.
    EXPECT_FALSE(tools::DigestSavedFolder(Utf8(a), &da, &why));
    EXPECT_THAT(why, testing::HasSubstr("more than once"));
}

}  // namespace
