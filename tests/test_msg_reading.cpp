// The reading side of the command message: loading and attaching bytes, body
// files copied or mapped by size, result files, and the paths a message may
// make the reader follow. Shared by both builds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libUtilSerialization/cp_CCmdProtocolV2.h"
#include "platform/file_mapping.h"
#include "platform/foreign_file.h"
#include "platform/handle.h"
#include "support/cmdmsg_bytes.h"
#include "support/log_capture.h"
#include "support/msgread_files.h"
#include "support/spill_setting.h"

namespace {

namespace fs = std::filesystem;
using msgread::ExpectNotFollowed;
using msgread::Load;
using msgread::LoadCode;
using msgread::NextNarrow;
using msgread::ResultFileOpen;
using msgread::ThrownCode;
using testing_support::BuildMessage;
using testing_support::Element;
using testing_support::Le32;
using testing_support::NarrowElement;
using testing_support::Utf16LeZ;

// 50 * 1024 * 1024. A body of exactly this size is mapped and one a byte smaller is copied, as the
// two boundary tests below pin down.
constexpr std::uint64_t kMapThreshold = 52428800;
// 256 * 1024 * 1024, the most the copying reader gathers before it leaves the rest in the stream.
constexpr std::uint64_t kGatherLimit = 268435456;
// An upper limit, not a delay: a wait for a log line gives up after this long.
constexpr auto kLogWait = std::chrono::seconds(5);

const std::wstring kCmd = L"CMPEXAV2_PUT_BLACK_LIST";
const std::wstring kIdentity = L"0105CMPEXAV2_PUT_BLACK_LIST77_42_43";

// Offset of the first argument of a message with these header texts.
std::uint32_t FirstArgumentOffset(const std::wstring& command, const std::wstring& identity) {
    // 28 is the version element (4 + 4) plus the control-block element (4 + 16). Each text then
    // adds its own length word and its UTF-16 bytes with terminator: for "CMD" and "ID" that is 28
    // + 4 + 8 + 4 + 6 = 50.
    return static_cast<std::uint32_t>(28 + 4 + Utf16LeZ(command).size() + 4 +
                                      Utf16LeZ(identity).size());
}

// Copies by length, so zero bytes inside the message survive, and the copy stays valid after the
// message reallocates or lets go of its storage. A message without storage gives an empty string.
std::string Held(const CMsgSerializer& msg) {
    if (msg.Data() == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(msg.Data()), msg.BytesHeld());
}

// Every test gets a scratch folder; body files in it have the spill form.
class MsgReadingTest : public testing::Test {
  protected:
    fs::path Dir() const { return m_dir.Path(); }
    // Makes up a name and no file, which is why the tests for missing files can use it as it is.
    fs::path NewBodyPath() const { return msgread::SpillName(Dir()); }

    // A body file holding a complete message with these narrow arguments.
    fs::path WriteBody(const std::wstring& command, const std::wstring& identity,
                       const std::vector<std::string>& args) {
        // The 0 is the flags word: the body is a plain message that does not point on to another
        // file.
        const fs::path path = NewBodyPath();
        msgread::WriteFile(path, BuildMessage(command, identity, 0, args));
        return path;
    }

    testing_support::ScratchDir m_dir;
};

// ---- loading and attaching bytes ---------------------------------------------

TEST(MsgLoad, WithoutTheFlagSetsEveryMemberAndStopsAtTheFirstArgument) {
    // Flag 1 is set in the control block, and the message must still be read from memory: it is
    // not the bit that sends the reader to a body file.
    std::string bytes = BuildMessage(kCmd, kIdentity, 1, {"10.0.0.1", "10.0.0.2"});
    // Each patch lands on a payload, past the length words: the version value is at 4, and the
    // control block's 16 bytes run from 12, with the flags at 16, the result code at 20 and the
    // reserved word at 24.
    bytes.replace(4, 4, Le32(7));         // version
    bytes.replace(20, 4, Le32(0x1234u));  // result code
    bytes.replace(24, 4, Le32(0xBEEFu));  // reserved word

    // Built with another name, so the name checked below can only have come from the loaded bytes.
    CMsgSerializer msg(L"SOMETHING_ELSE", kStorageMemory);
    Load(msg, bytes);
    EXPECT_EQ(msg.m_dwVersion, 7u);
    EXPECT_EQ(msg.m_controlBlock.signature[0], 0x20);
    EXPECT_EQ(msg.m_controlBlock.signature[1], 0xAC);
    EXPECT_EQ(msg.m_controlBlock.flags, 1u);
    EXPECT_EQ(msg.m_controlBlock.resultCode, 0x1234u);
    EXPECT_EQ(msg.m_controlBlock.reserved2, 0xBEEFu);
    EXPECT_EQ(msg.m_strCmdName, kCmd);
    EXPECT_EQ(msg.m_strIdentity, kIdentity);
    // Loading has to leave the cursor on the first argument, or the extractions below would return
    // header text.
    EXPECT_EQ(msg.CursorPosition(), FirstArgumentOffset(kCmd, kIdentity));
    EXPECT_EQ(Held(msg), bytes);
    EXPECT_FALSE(msg.InFileMode());
    EXPECT_EQ(NextNarrow(msg), "10.0.0.1");
    EXPECT_EQ(NextNarrow(msg), "10.0.0.2");
    // A read past the last argument raises and does not return an empty element, so a caller can
    // tell the end from an empty value.
    EXPECT_EQ(ThrownCode([&] { msg.PeekLength(); }), kBufferOutOfRange);
}

TEST(MsgLoad, ControlBlockLongerThanSixteenIsLeftForTheCommandName) {
    // Twenty bytes are too many for the 16-byte block, so the element stays unread and the cursor
    // does not move. The name read then takes it as ten UTF-16 units, the last of which gives way
    // to the terminator, which leaves the nine expected below.
    const std::string block20(20, '\x41');  // ten units of U+4141
    const std::string bytes = testing_support::FromHex("04000000 01000000") + Element(block20) +
                              Element(Utf16LeZ(L"NAME")) + Element(Utf16LeZ(L"IDENT"));
    CMsgSerializer msg(L"BEFORE", kStorageMemory);
    // A copy taken before loading, since the block must come through unchanged and not merely be
    // zero.
    const CMD_CONTROL_BLOCK before = msg.m_controlBlock;
    Load(msg, bytes);
    EXPECT_EQ(std::memcmp(&msg.m_controlBlock, &before, sizeof before), 0)
        << "an element longer than the block is not read into it";
    EXPECT_EQ(msg.m_strCmdName, std::wstring(9, static_cast<wchar_t>(0x4141)))
        << "the next read takes the control-block element as the name";
    EXPECT_EQ(msg.m_strIdentity, L"NAME");
    // Version 8, the oversized block 4 + 20 = 24, then "NAME" as 4 + 10. The "IDENT" element is
    // left over and would be read as the first argument.
    EXPECT_EQ(msg.CursorPosition(), static_cast<std::uint32_t>(8 + 24 + 4 + 10));
}

TEST(MsgLoad, ShortControlBlockIsZeroFilledAndEmptyNameKeepsTheOldOne) {
    // The control block here has 8 bytes, its signature and flags, so the result code and the
    // reserved word are not in the message.
    const std::string bytes = testing_support::FromHex("04000000 01000000") +
                              Element(testing_support::FromHex("20AC0000 01000000")) + Element("") +
                              Element(Utf16LeZ(L"IDENT")) + NarrowElement("arg");
    CMsgSerializer msg(L"BEFORE", kStorageMemory);
    // A leftover value, so that the 0 checked after loading proves the missing part was cleared
    // and not just left alone.
    msg.m_controlBlock.resultCode = 99;
    Load(msg, bytes);
    EXPECT_EQ(msg.m_controlBlock.flags, 1u);
    EXPECT_EQ(msg.m_controlBlock.resultCode, 0u) << "the rest of the block is zeroed";
    EXPECT_EQ(msg.m_strCmdName, L"BEFORE") << "a name element of length 0 changes nothing";
    EXPECT_EQ(msg.m_strIdentity, L"IDENT");
}

TEST(MsgLoad, BytesShorterThanTheHeaderRaiseCodeZero) {
    const std::string full = BuildMessage(kCmd, kIdentity, 0, {});
    // The cuts fall before the first byte, inside the version value (7), right after it (8), one
    // byte short of the control block's end (27), inside the command name (40) and one byte short
    // of the identity's end. Each must raise, including the cuts that sit exactly between two
    // elements.
    for (std::size_t cut : {std::size_t{0}, std::size_t{7}, std::size_t{8}, std::size_t{27},
                            std::size_t{40}, full.size() - 1}) {
        CMsgSerializer msg(nullptr, kStorageMemory);
        EXPECT_EQ(LoadCode(msg, full.substr(0, cut)), kBufferOutOfRange) << cut;
    }
}

TEST(MsgLoad, BytesFromTheMessagesOwnStorageLoadUnharmed) {
    const std::string bytes = BuildMessage(kCmd, kIdentity, 0, {"a"});
    CMsgSerializer msg(nullptr, kStorageMemory);
    Load(msg, bytes);
    // Source and destination are the same storage. The load must not free or overwrite it before
    // the bytes have been taken, or the comparison below would see damaged content.
    msg.LoadFromBuffer(msg.Data(), msg.BytesHeld());
    EXPECT_EQ(Held(msg), bytes);
    EXPECT_EQ(NextNarrow(msg), "a");
}

TEST(MsgAttach, TakesTheBytesOverAndReadsTheHeader) {
    const std::string bytes = BuildMessage(kCmd, kIdentity, 0, {"x"});
    // The storage comes from the buffer class's own allocator because AttachBuffer hands it over:
    // the message releases it later and the test must not.
    unsigned char* storage = CAccBuffer::AllocateStorage(static_cast<std::uint32_t>(bytes.size()));
    ASSERT_NE(storage, nullptr);
    std::memcpy(storage, bytes.data(), bytes.size());

    CMsgSerializer msg(nullptr, kStorageMemory);
    msg.AttachBuffer(storage, static_cast<std::uint32_t>(bytes.size()));
    // The same pointer shows that the bytes were taken over and not copied.
    EXPECT_EQ(msg.Data(), storage);
    EXPECT_EQ(msg.BlockSize(), 32768u);
    EXPECT_EQ(msg.m_strCmdName, kCmd);
    EXPECT_EQ(msg.m_strIdentity, kIdentity);
    EXPECT_EQ(msg.CursorPosition(), FirstArgumentOffset(kCmd, kIdentity));
    EXPECT_EQ(NextNarrow(msg), "x");
}

TEST(MsgAttach, LengthZeroRaisesCodeZeroAtTheFirstWord) {
    CMsgSerializer msg(nullptr, kStorageMemory);
    unsigned char* storage = CAccBuffer::AllocateStorage(16);
    ASSERT_NE(storage, nullptr);
    // The storage has 16 bytes, but the length passed in is what counts: with 0 bytes not even the
    // version's length word can be read, so the cursor stays at 0.
    EXPECT_EQ(ThrownCode([&] { msg.AttachBuffer(storage, 0); }), kBufferOutOfRange);
    EXPECT_EQ(msg.CursorPosition(), 0u);
}

// LoadFromBuffer follows a body file and AttachBuffer does not. The outer name and the flag stay
// as they were in the bytes, and the file is neither read nor deleted.
TEST(MsgAttach, BodyInFileFlagIsNotFollowed) {
    testing_support::ScratchDir dir;
    const fs::path body = msgread::SpillName(dir.Path());
    msgread::WriteFile(body, BuildMessage(L"INNER", L"INNER_ID", 0, {}));
    const std::string bytes = msgread::PipeForm(kCmd, kIdentity, body.wstring());
    unsigned char* storage = CAccBuffer::AllocateStorage(static_cast<std::uint32_t>(bytes.size()));
    ASSERT_NE(storage, nullptr);
    std::memcpy(storage, bytes.data(), bytes.size());

    CMsgSerializer msg(nullptr, kStorageMemory);
    msg.AttachBuffer(storage, static_cast<std::uint32_t>(bytes.size()));
    EXPECT_EQ(msg.m_strCmdName, kCmd);
    EXPECT_EQ(msg.m_controlBlock.flags, kFlagBodyInFile);
    EXPECT_TRUE(fs::exists(body));
}

// ---- body files -----------------------------------------------------------

TEST_F(MsgReadingTest, PipeFormOfASentMessageGivesTheBodyAndResetDeletesIt) {
    // The spill file goes into the temp folder below the configured path. Both the folder and the
    // setting have to be in place before the sender is constructed, because it opens its file
    // right then.
    fs::create_directories(Dir() / "temp");
    testing_support::ScopedLocalPathSetting setting(Dir().wstring());
    CMsgSerializer sender(kCmd.c_str(), kStorageFile);
    ASSERT_TRUE(sender.InFileMode()) << "no spill file could be made";
    sender << "10.0.0.1"
           << "block list";
    // PrepareToSend comes before the bytes are taken: what the sender holds afterwards is the
    // short pipe form that names the body file, and not the two arguments.
    ASSERT_TRUE(sender.PrepareToSend());
    const std::wstring body = sender.FileName();
    const std::string pipe = Held(sender);
    // The spill file's access list is for the receiving service's accounts;
    // where the system turns it into a read-only file (Wine), this reader,
    // which runs as none of them, takes the write right back to delete it.
    fs::permissions(fs::path(body), fs::perms::owner_write, fs::perm_options::add);

    CMsgSerializer reader(nullptr, kStorageMemory);
    Load(reader, pipe);
    EXPECT_EQ(reader.m_strCmdName, sender.m_strCmdName);
    EXPECT_EQ(reader.m_strIdentity, sender.m_strIdentity);
    EXPECT_EQ(reader.m_controlBlock.flags, 0u) << "the body's own control block";
    EXPECT_EQ(reader.CursorPosition(),
              FirstArgumentOffset(sender.m_strCmdName, sender.m_strIdentity));
    EXPECT_EQ(reader.m_strMsgFileName, body);
    EXPECT_STREQ(reader.FileName(), body.c_str());
    EXPECT_TRUE(reader.DeletesFile());
    // The arguments never travelled in the pipe bytes; they can only have come out of the body
    // file.
    EXPECT_EQ(NextNarrow(reader), "10.0.0.1");
    EXPECT_EQ(NextNarrow(reader), "block list");
    EXPECT_EQ(ThrownCode([&] { reader.PeekLength(); }), kBufferOutOfRange);
    EXPECT_TRUE(fs::exists(fs::path(body))) << "kept while the message reads it";

    // Reset is what ends the reader's hold on the body. Up to here the file had to stay, since the
    // message was still reading from it.
    reader.Reset();
    EXPECT_FALSE(fs::exists(fs::path(body)));
    EXPECT_EQ(reader.m_strCmdName, sender.m_strCmdName) << "Reset keeps the members";
}

TEST_F(MsgReadingTest, BodyFileIsDeletedWhenTheMessageGoes) {
    // The body's name and identity differ from those of the pipe form, so the check on the name
    // shows which of the two headers won.
    const fs::path body = WriteBody(L"CMD", L"ID", {"one"});
    {
        CMsgSerializer reader(nullptr, kStorageMemory);
        Load(reader, msgread::PipeForm(kCmd, kIdentity, body.wstring()));
        EXPECT_EQ(reader.m_strCmdName, L"CMD");
        EXPECT_EQ(NextNarrow(reader), "one");
    }
    // The inner scope has ended, so the destructor alone has removed the file, with no call to
    // Reset.
    EXPECT_FALSE(fs::exists(body));
}

TEST_F(MsgReadingTest, AnotherLoadLetsGoOfTheBodyFile) {
    const fs::path body = WriteBody(L"CMD", L"ID", {"one"});
    CMsgSerializer reader(nullptr, kStorageMemory);
    Load(reader, msgread::PipeForm(kCmd, kIdentity, body.wstring()));
    // The second load names no file. The first body must go all the same, or a reader that is used
    // again and again would leave one file behind per message.
    Load(reader, BuildMessage(L"NEXT", L"NEXT_ID", 0, {"two"}));
    EXPECT_FALSE(fs::exists(body));
    EXPECT_EQ(reader.m_strCmdName, L"NEXT");
    EXPECT_EQ(NextNarrow(reader), "two");
}

// Header elements around and past the 1024-byte transfer buffer, and the
// body's argument bytes, all arrive as written.
TEST_F(MsgReadingTest, HeaderElementsOfAnyLengthAreCopiedInOrder) {
    struct Case {
        std::size_t nameUnits;      // element length 2 * units + 2
        std::size_t identityUnits;  //
    };
    // In bytes, 510 units give 1022, 511 give exactly 1024 and 512 give 1026, which covers both
    // sides of the buffer size and the size itself. 1500 and 3000 units (3002 and 6002 bytes) need
    // several passes, and a single unit after a long name shows that nothing is left over from it.
    const Case cases[] = {{510, 511}, {511, 512}, {512, 1500}, {3000, 1}};
    for (const Case& c : cases) {
        std::wstring name;
        for (std::size_t i = 0; i < c.nameUnits; ++i) name += static_cast<wchar_t>(L'A' + i % 26);
        const std::wstring identity(c.identityUnits, L'7');
        // Longer than one transfer buffer as well. The short "end" behind it would come out wrong
        // if the long argument had lost or gained a byte.
        const std::string arg(2500, 'z');
        const fs::path body = WriteBody(name, identity, {arg, "end"});

        CMsgSerializer reader(nullptr, kStorageMemory);
        Load(reader, msgread::PipeForm(kCmd, kIdentity, body.wstring()));
        EXPECT_EQ(reader.m_strCmdName, name) << c.nameUnits;
        EXPECT_EQ(reader.m_strIdentity, identity) << c.identityUnits;
        // The body still exists at this point because the reader holds it; the comparison has to
        // come before the reader is destroyed.
        EXPECT_EQ(Held(reader), msgread::ReadFile(body)) << "the whole file, byte for byte";
        EXPECT_EQ(NextNarrow(reader), arg);
        EXPECT_EQ(NextNarrow(reader), "end");
    }
}

// A body that ends inside its header raises code 0 and is left on disk, also
// when it ends right after one of its header elements: the length word that
// is missing then keeps what the transfer buffer held, never a length of 0
// that would let a cut body pass for a whole one.
TEST_F(MsgReadingTest, BodyCutShortInItsHeaderRaisesCodeZero) {
    // The identity of 700 units takes 1402 bytes, so the header outgrows one transfer buffer and
    // cuts can fall before and after the first refill.
    const std::string full = BuildMessage(kCmd, std::wstring(700, L'9'), 0, {});
    // 32 is the start of the name's text, 28 plus its length word. The name adds 23 * 2 + 2 = 48
    // bytes, so this cut falls at 80, right where the identity's length word should begin.
    const std::size_t afterName = 32 + (kCmd.size() * 2 + 2);
    for (std::size_t cut :
         {std::size_t{0}, std::size_t{3}, std::size_t{8}, std::size_t{10}, std::size_t{28},
          std::size_t{30}, afterName, std::size_t{600}, full.size() - 1}) {
        const fs::path body = NewBodyPath();
        msgread::WriteFile(body, full.substr(0, cut));
        CMsgSerializer reader(nullptr, kStorageMemory);
        EXPECT_EQ(LoadCode(reader, msgread::PipeForm(kCmd, kIdentity, body.wstring())),
                  kBufferOutOfRange)
            << cut;
        // The failed reader has let go of the file, which is why its destruction leaves the body
        // on disk for the check below.
        EXPECT_FALSE(reader.InFileMode()) << cut;
        EXPECT_TRUE(fs::exists(body)) << cut;
    }
}

TEST_F(MsgReadingTest, MissingBodyFileLogsItsSizeAsMinusOneAndRaisesCodeZero) {
    // Capturing starts before the load, since the line waited for is written while the load runs.
    testing_support::LogCapture logs;
    ASSERT_TRUE(logs.Ok());
    const fs::path body = NewBodyPath();
    CMsgSerializer reader(nullptr, kStorageMemory);
    EXPECT_EQ(LoadCode(reader, msgread::PipeForm(kCmd, kIdentity, body.wstring())),
              kBufferOutOfRange);
    // The name is stored before the file is opened and stays after the failure, so a caller can
    // still tell which file was meant.
    EXPECT_EQ(reader.m_strMsgFileName, body.wstring());
    testing_support::LogLine line;
    ASSERT_TRUE(logs.WaitForText(L"CMsgSerializer::InternalReadFile - [File mode] File name = " +
                                     body.wstring() + L", file size = -1",
                                 kLogWait, &line));
    EXPECT_EQ(line.level, 'D');
    EXPECT_NE(line.sourceFile.find(L"cp_CCmdProtocolV2"), std::wstring::npos)
        << line.sourceFile.c_str();
}

// Unlike a missing file, this one can be opened and simply has no first length word. It raises the
// same code, and the reader must not delete a body it did not take over.
TEST_F(MsgReadingTest, EmptyBodyFileRaisesCodeZeroAndStays) {
    const fs::path body = NewBodyPath();
    msgread::WriteFile(body, "");
    CMsgSerializer reader(nullptr, kStorageMemory);
    EXPECT_EQ(LoadCode(reader, msgread::PipeForm(kCmd, kIdentity, body.wstring())),
              kBufferOutOfRange);
    EXPECT_TRUE(fs::exists(body));
}

// ---- the 50 MiB boundary ----------------------------------------------------

// A message at the start of a sparse file of the given size; the zeros behind
// it read as empty elements.
fs::path WriteSizedBody(const fs::path& path, std::uint64_t size) {
    // The hole behind the message reads as zeros, and a length word of 0 is a valid empty element,
    // so the message stays well formed at whatever size is asked for.
    msgread::WriteSparse(path, {{0, BuildMessage(L"BIG", L"BIG_ID", 0, {"head"})}}, size);
    return path;
}

TEST_F(MsgReadingTest, BodyJustBelowFiftyMebibytesIsCopied) {
    testing_support::LogCapture logs;
    ASSERT_TRUE(logs.Ok());
    // 52428799 bytes, the largest body that is still copied.
    const fs::path body = WriteSizedBody(NewBodyPath(), kMapThreshold - 1);
    CMsgSerializer reader(nullptr, kStorageMemory);
    Load(reader, msgread::PipeForm(kCmd, kIdentity, body.wstring()));
    EXPECT_EQ(reader.m_strCmdName, L"BIG");
    EXPECT_EQ(NextNarrow(reader), "head");
    EXPECT_EQ(reader.BytesHeld(), kMapThreshold - 1) << "copied whole";
    EXPECT_FALSE(ResultFileOpen(reader));
    ASSERT_TRUE(reader.InFileMode());
    EXPECT_FALSE(reader.FileStream()->is_open()) << "closed once read to its end";
    EXPECT_TRUE(logs.WaitForText(L"file size = 52428799", kLogWait));
    // Checked after the size line has arrived; asked before any line was in, the absence would
    // prove nothing.
    EXPECT_TRUE(logs.LinesContaining(L"Use memory mapped file").empty());
    reader.Reset();
    EXPECT_FALSE(fs::exists(body));
}

TEST_F(MsgReadingTest, BodyOfFiftyMebibytesIsMappedAfterItsLogLine) {
    testing_support::LogCapture logs;
    ASSERT_TRUE(logs.Ok());
    // Exactly the threshold: the comparison includes it, so this size is already mapped.
    const fs::path body = WriteSizedBody(NewBodyPath(), kMapThreshold);
    CMsgSerializer reader(nullptr, kStorageMemory);
    Load(reader, msgread::PipeForm(kCmd, kIdentity, body.wstring()));
    EXPECT_EQ(reader.m_strCmdName, L"BIG");
    EXPECT_EQ(reader.m_strIdentity, L"BIG_ID");
    EXPECT_EQ(NextNarrow(reader), "head");
    EXPECT_EQ(reader.ResultFileName(), body.wstring());
    // File, mapping and view are all held together for as long as the message reads in place; the
    // message's bytes are the view itself, so releasing any of them early would pull the data
    // away.
    EXPECT_NE(reader.ResultFile(), platform::kNoHandle);
    EXPECT_NE(reader.ResultMapping(), platform::kNoHandle);
    ASSERT_NE(reader.ResultView(), nullptr);
    EXPECT_EQ(reader.Data(), reader.ResultView()) << "read in place, not copied";
    EXPECT_EQ(reader.Capacity(), kMapThreshold);
    EXPECT_EQ(reader.BytesHeld(), kMapThreshold);
    EXPECT_EQ(reader.BlockSize(), 32768u);
    EXPECT_EQ(reader.ResultFileSize(), static_cast<std::int64_t>(kMapThreshold));
    // A mapped body is not in file mode: there is no stream to refill from, and the reader deletes
    // the file through its hold on the result file.
    EXPECT_FALSE(reader.InFileMode());

    testing_support::LogLine line;
    ASSERT_TRUE(logs.WaitForText(
        L"CMsgSerializer::ReadFile - Use memory mapped file to read: " + body.wstring(), kLogWait,
        &line));
    EXPECT_EQ(line.level, 'D');
    // The mapping line has arrived by now, so a line from the copying reader would have had its
    // chance to appear.
    EXPECT_TRUE(logs.LinesContaining(L"[File mode] File name").empty()) << "not copied";

    reader.Reset();
    EXPECT_FALSE(fs::exists(body));
    EXPECT_FALSE(ResultFileOpen(reader));
    EXPECT_EQ(reader.m_strCmdName, L"NULL") << "a released result file leaves a blank message";
}

// Past 256 MiB the copy stops and Refill reads the rest from the stream:
// 1 MiB blocks (their length words real, their bytes holes) between a first
// and a last argument.
TEST_F(MsgReadingTest, BodyPastTheCopyLimitIsReadToItsEndThroughRefill) {
    // 264 blocks of 1 MiB make 264 MiB, 8 MiB more than the copy limit.
    constexpr std::uint32_t kBlock = 1u << 20;
    constexpr std::uint32_t kBlocks = 264;
    const std::string head = BuildMessage(L"HUGE", L"HUGE_ID", 0, {"first"});
    std::vector<msgread::Piece> pieces{{0, head}};
    std::uint64_t at = head.size();
    for (std::uint32_t i = 0; i < kBlocks; ++i) {
        // Only the 4-byte length word is written; the megabyte behind it stays a hole. The next
        // piece therefore starts 4 + 1048576 bytes further on.
        pieces.push_back({at, Le32(kBlock)});
        at += 4 + std::uint64_t{kBlock};
    }
    pieces.push_back({at, NarrowElement("last")});
    at += pieces.back().second.size();
    // Guards the test itself: if the constants change so that the file no longer passes the limit
    // by more than four blocks, the test stops here instead of passing without a refill.
    ASSERT_GT(at, kGatherLimit + 4 * kBlock);
    const fs::path body = NewBodyPath();
    msgread::WriteSparse(body, pieces, at);

    // The file is copied, not mapped: go straight to the copying reader.
    CMsgSerializer reader(nullptr, kStorageMemory);
    ASSERT_TRUE(reader.InternalReadFile(body.wstring().c_str()));
    EXPECT_EQ(reader.m_strCmdName, L"HUGE");
    // Compared with the file size and not with an exact figure, so the test does not depend on
    // where between two reads the gathering stops.
    EXPECT_LT(reader.BytesHeld(), at) << "only part of the file is held";
    ASSERT_TRUE(reader.InFileMode());
    EXPECT_TRUE(reader.FileStream()->is_open()) << "the rest waits in the stream";
    EXPECT_EQ(NextNarrow(reader), "first");
    // The loop breaks at the first bad block and the count is checked once afterwards, so a
    // failure names the block where reading went wrong instead of printing hundreds of lines.
    std::uint32_t blocks = 0;
    for (; blocks < kBlocks; ++blocks) {
        if (reader.PeekLength() != kBlock) break;
        unsigned char* payload = nullptr;
        // The cast makes the extraction resolve on CIPCMsgBuffer, which hands out a pointer to the
        // payload. The first and last bytes are then checked, so the whole block must be readable
        // at that address.
        static_cast<CIPCMsgBuffer&>(reader) >> payload;
        if (payload[0] != 0 || payload[kBlock - 1] != 0) break;
    }
    EXPECT_EQ(blocks, kBlocks);
    // The last argument lies beyond the part that was held at first. Reading it in full shows that
    // no refill dropped or repeated a byte.
    EXPECT_EQ(NextNarrow(reader), "last");
    EXPECT_FALSE(reader.FileStream()->is_open()) << "closed at its end";
    EXPECT_EQ(ThrownCode([&] { reader.PeekLength(); }), kBufferOutOfRange);
    reader.Reset();
    EXPECT_FALSE(fs::exists(body));
}

// ---- result files ------------------------------------------------------------

TEST_F(MsgReadingTest, MissingResultFileGivesFalseAndTheResultCode) {
    // A missing result file is reported and not raised: the call returns false and the message
    // carries the reason in its control block, both in the member and in the bytes that would be
    // sent.
    testing_support::LogCapture logs;
    ASSERT_TRUE(logs.Ok());
    // The name is logged in full, also beyond ASCII.
    const std::wstring separator(1, static_cast<wchar_t>(fs::path::preferred_separator));
    for (const std::wstring& missing :
         {NewBodyPath().wstring(), Dir().wstring() + separator + L"mst-caf\u00e9.tmp"}) {
        CMsgSerializer msg(kCmd.c_str(), kStorageMemory);
        EXPECT_FALSE(msg.IPCResultFromFileByMemMap(missing.c_str()));
        EXPECT_EQ(msg.m_controlBlock.resultCode, kResultNoMemory);
        const std::string bytes = Held(msg);
        // 28 bytes cover the version and the control block, so the read at offset 20 below stays
        // inside the string.
        ASSERT_GE(bytes.size(), 28u);
        EXPECT_EQ(testing_support::ReadLe32(bytes, 20), kResultNoMemory) << "in the bytes too";
        EXPECT_EQ(msg.m_strCmdName, kCmd) << "the header that Reset wrote";
        EXPECT_FALSE(ResultFileOpen(msg));

        testing_support::LogLine line;
        ASSERT_TRUE(logs.WaitForText(
            L"IPCResultFromFileByMemMap - Failed to call stat file " + missing + L". err = 2",
            kLogWait, &line));
        EXPECT_EQ(line.level, 'D');
    }
}

TEST_F(MsgReadingTest, EmptyResultFileIsNotMappedAndIsLeftClosed) {
    testing_support::LogCapture logs;
    ASSERT_TRUE(logs.Ok());
    // The file exists, so the size check passes the stage where a missing one fails, but a file of
    // zero bytes cannot be mapped. This covers a failure after the file has been opened.
    const fs::path empty = NewBodyPath();
    msgread::WriteFile(empty, "");
    CMsgSerializer msg(kCmd.c_str(), kStorageMemory);
    EXPECT_FALSE(msg.IPCResultFromFileByMemMap(empty.wstring().c_str()));
    EXPECT_EQ(msg.m_controlBlock.resultCode, kResultNoMemory);
    EXPECT_EQ(testing_support::ReadLe32(Held(msg), 20), kResultNoMemory);
    EXPECT_FALSE(ResultFileOpen(msg)) << "a failed mapping closes its file";
    EXPECT_TRUE(
        logs.WaitForText(L"CreateIPCResultMapFile - CreateFileMappingW failed! err = ", kLogWait));
    // Reset deletes a file the message has taken over. This mapping never came about, so there is
    // nothing for it to delete.
    msg.Reset();
    EXPECT_TRUE(fs::exists(empty)) << "a file never taken over is not deleted";
    // With no handle left open the file can go (Windows refuses while one is).
    EXPECT_TRUE(fs::remove(empty));
}

// Sizes count in 32 bits: a file of 4 GiB or more would be read cut short,
// so it is not taken over at all.
TEST_F(MsgReadingTest, ResultFileOfFourGibibytesIsRefused) {
    testing_support::LogCapture logs;
    ASSERT_TRUE(logs.Ok());
    // Cut to 32 bits this size would be 64, a believable length for a small message. The extra 64
    // bytes make a truncating reader go on with a wrong size instead of stopping at 0.
    const std::uint64_t size = (std::uint64_t{1} << 32) + 64;
    const fs::path file = NewBodyPath();
    msgread::WriteSparse(file, {{0, BuildMessage(L"HUGE", L"HUGE_ID", 0, {})}}, size);
    CMsgSerializer msg(kCmd.c_str(), kStorageMemory);
    EXPECT_FALSE(msg.IPCResultFromFileByMemMap(file.wstring().c_str()));
    EXPECT_EQ(msg.m_controlBlock.resultCode, kResultNoMemory);
    // The refusal comes before anything is read from the file: the message keeps the name it was
    // built with and does not take "HUGE".
    EXPECT_EQ(msg.m_strCmdName, kCmd);
    EXPECT_FALSE(ResultFileOpen(msg));
    EXPECT_TRUE(logs.WaitForText(
        L"CreateIPCResultMapFile - File too large to map! size = " + std::to_wstring(size),
        kLogWait));
    // As with the empty file, a refused file stays in the hands of its owner. The removal below
    // then checks that no handle is still open on it.
    msg.Reset();
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(fs::remove(file));
}

TEST_F(MsgReadingTest, SecondMappingDeletesTheFirstFile) {
    const fs::path first = WriteBody(L"FIRST", L"FIRST_ID", {"1"});
    const fs::path second = WriteBody(L"SECOND", L"SECOND_ID", {"2"});
    CMsgSerializer msg(nullptr, kStorageMemory);
    ASSERT_TRUE(msg.IPCResultFromFileByMemMap(first.wstring().c_str()));
    EXPECT_EQ(msg.m_strCmdName, L"FIRST");
    // A message holds one result file at a time, so taking the second must first unmap, close and
    // delete the first.
    ASSERT_TRUE(msg.IPCResultFromFileByMemMap(second.wstring().c_str()));
    EXPECT_FALSE(fs::exists(first));
    EXPECT_TRUE(fs::exists(second));
    EXPECT_EQ(msg.m_strCmdName, L"SECOND");
    EXPECT_EQ(NextNarrow(msg), "2");
    msg.Reset();
    EXPECT_FALSE(fs::exists(second));
    EXPECT_FALSE(ResultFileOpen(msg));
}

// Loading or attaching other bytes lets go of a held result file first; the
// view is neither freed nor written.
TEST_F(MsgReadingTest, LoadAndAttachReleaseAHeldResultFile) {
    const std::string next = BuildMessage(L"NEXT", L"NEXT_ID", 0, {"n"});
    // Round 0 goes through Load and round 1 through AttachBuffer. Each round needs a file of its
    // own, because the release deletes it.
    for (int attach = 0; attach < 2; ++attach) {
        const std::string original = BuildMessage(L"MAPPED", L"MAPPED_ID", 0, {"m"});
        const fs::path file = NewBodyPath();
        msgread::WriteFile(file, original);
        CMsgSerializer msg(nullptr, kStorageMemory);
        ASSERT_TRUE(msg.IPCResultFromFileByMemMap(file.wstring().c_str()));
        if (attach == 1) {
            unsigned char* storage =
                CAccBuffer::AllocateStorage(static_cast<std::uint32_t>(next.size()));
            ASSERT_NE(storage, nullptr);
            std::memcpy(storage, next.data(), next.size());
            // The mapped view is the message's current storage when this runs. It has to be
            // unmapped and not passed to the allocator that will later free the attached block.
            msg.AttachBuffer(storage, static_cast<std::uint32_t>(next.size()));
        } else {
            Load(msg, next);
        }
        EXPECT_FALSE(ResultFileOpen(msg)) << attach;
        EXPECT_FALSE(fs::exists(file)) << attach;
        EXPECT_EQ(msg.m_strCmdName, L"NEXT") << attach;
        EXPECT_EQ(NextNarrow(msg), "n") << attach;
    }
}

TEST_F(MsgReadingTest, LoadingTheViewsOwnBytesCopiesThemFirst) {
    const std::string original = BuildMessage(L"MAPPED", L"MAPPED_ID", 0, {"m"});
    const fs::path file = NewBodyPath();
    msgread::WriteFile(file, original);
    CMsgSerializer msg(nullptr, kStorageMemory);
    ASSERT_TRUE(msg.IPCResultFromFileByMemMap(file.wstring().c_str()));
    // The source is the view of the very file that this load releases. The bytes have to be copied
    // out before the unmapping, or the load would read from an address that is gone.
    msg.LoadFromBuffer(msg.Data(), msg.BytesHeld());
    EXPECT_EQ(Held(msg), original);
    EXPECT_EQ(NextNarrow(msg), "m");
    // The file is deleted, yet the content checked above was complete: the message now lives in
    // memory of its own.
    EXPECT_FALSE(fs::exists(file));
}

// An insertion into a message that reads a mapped file copies the view into
// memory of its own: the view is never reallocated, freed or written.
TEST_F(MsgReadingTest, AppendingToAMappedMessageCopiesTheView) {
    const std::string original = BuildMessage(L"MAPPED", L"MAPPED_ID", 0, {"m"});
    const fs::path file = NewBodyPath();
    msgread::WriteFile(file, original);
    CMsgSerializer msg(nullptr, kStorageMemory);
    ASSERT_TRUE(msg.IPCResultFromFileByMemMap(file.wstring().c_str()));
    // Kept for comparing addresses only, to show that the insertion moved the bytes elsewhere.
    const unsigned char* view = msg.Data();
    msg << "more";
    EXPECT_NE(msg.Data(), view);
    EXPECT_EQ(Held(msg), original + NarrowElement("more"));
    // The read cursor has to carry over to the copy: the old argument comes first and then the new
    // one, with no second pass over the header.
    EXPECT_EQ(NextNarrow(msg), "m");
    EXPECT_EQ(NextNarrow(msg), "more");
    // The file is unchanged and still there, since the message goes on holding it after the copy;
    // Reset is what deletes it.
    EXPECT_EQ(msgread::ReadFile(file), original);
    msg.Reset();
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(ResultFileOpen(msg));
}

// A result file too short for its version element is still held when the read
// raises: the view stays the file's, so a later insertion copies it and
// assignment drops it without freeing it as heap memory.
TEST_F(MsgReadingTest, ResultFileCutInItsVersionStaysAViewAfterTheRaise) {
    // Two ways to fail in the version element: three bytes do not hold a length word, and a lone
    // word of 4 claims a value of which no byte follows.
    for (const std::string& bytes : {std::string("\x04\x00\x00", 3), Le32(4)}) {
        for (int assign = 0; assign < 2; ++assign) {
            const fs::path file = NewBodyPath();
            msgread::WriteFile(file, bytes);
            CMsgSerializer msg(nullptr, kStorageMemory);
            // The mapping itself worked here, so the call does not return false as it does for a
            // missing or empty file. It raises out of the header read, with the file already held.
            EXPECT_EQ(ThrownCode([&] { msg.IPCResultFromFileByMemMap(file.wstring().c_str()); }),
                      kBufferOutOfRange);
            ASSERT_EQ(msg.Data(), msg.ResultView());
            if (assign == 1) {
                const CSerializer other;
                // The assignment goes through the base class, which knows nothing of result files,
                // and still must not free the view. Afterwards the message holds the other
                // object's 8 bytes, a version element with the value 1.
                static_cast<CSerializer&>(msg) = other;
                EXPECT_EQ(Held(msg), testing_support::FromHex("04000000 01000000"));
            } else {
                msg << "more";
                EXPECT_NE(msg.Data(), msg.ResultView());
                // The insertion goes behind whatever bytes were held, even though they do not form
                // whole elements.
                EXPECT_EQ(Held(msg), bytes + NarrowElement("more"));
            }
            // Checked before Reset, which deletes the file.
            EXPECT_EQ(msgread::ReadFile(file), bytes);
            msg.Reset();
            EXPECT_FALSE(fs::exists(file)) << bytes.size() << assign;
            EXPECT_FALSE(ResultFileOpen(msg));
        }
    }
}

// A mapped message past the file-mode threshold moves into a spill file at its
// next insertion; a read that then runs short must not slide bytes inside the
// view, which would write into the result file.
TEST_F(MsgReadingTest, ShortReadAfterAnInsertLeavesTheMappedFileAlone) {
    testing_support::ScratchDir spill;
    fs::create_directory(spill.Path() / "temp");
    // The spill folder is kept apart from the folder of the result file, so the clean-up at the
    // end sees spill files alone. As in the sending test, temp must exist before a message spills.
    testing_support::ScopedLocalPathSetting setting(spill.WPath());
    // 3 MiB of argument take the message past the file-mode threshold, so the insertion below
    // sends it to a spill file and not to a copy on the heap.
    std::string original = BuildMessage(L"MAPPED", L"MAPPED_ID", 0, {std::string(3 << 20, 'a')});
    // The word claims 100 bytes and 10 are there. Even with the inserted "more" behind them the
    // read runs short, which makes the reader look for further bytes.
    original += Le32(100) + std::string(10, 'z');  // an element the file cuts short
    const fs::path file = NewBodyPath();
    msgread::WriteFile(file, original);
    {
        CMsgSerializer msg(nullptr, kStorageMemory);
        ASSERT_TRUE(msg.IPCResultFromFileByMemMap(file.wstring().c_str()));
        msg << "more";
        EXPECT_EQ(NextNarrow(msg).size(), std::size_t{3 << 20});
        EXPECT_EQ(ThrownCode([&] { NextNarrow(msg); }), kBufferOutOfRange);
        // Compared while the message is alive: this is the state in which a write through the view
        // would show in the file.
        EXPECT_EQ(msgread::ReadFile(file), original);
    }
    // Runs after the message's scope has ended, so no file is removed while the message still has
    // it open.
    for (const fs::path& made : testing_support::SpillFilesIn(spill.Path() / "temp"))
        testing_support::RemoveSpillFile(made);
}

// ---- files rewritten under the reader ---------------------------------------

// A mapped file whose command-name length word flips between its value and
// one far past the file (through another mapping of it, as another process
// would write) while the reader reads the header again and again, attaching
// the view anew: every read takes one length and checks that one, so each
// ends with the name or as a short read, never with a read past the view.
TEST_F(MsgReadingTest, LengthWordsRewrittenUnderTheReaderNeverCrashIt) {
    const std::string bytes = BuildMessage(L"NAME", L"IDENTITY", 0, {"arg"});
    // The name's length word starts at byte 28, and its fourth byte is the highest. Changing one
    // byte keeps each value the reader can see at one of two, 10 or 0x7F00000A, and never a mix of
    // both.
    constexpr std::size_t kNameLengthHighByte = 28 + 3;
    constexpr int kReads = 200000;
    const fs::path body = NewBodyPath();
    msgread::WriteFile(body, bytes);
    // The callback returns a different number for each step that can fail, so a failure tells a
    // broken set-up (20 or 21) from a wrong result (22). 0 means it passed.
    EXPECT_TRUE(msgread::Survives([&] {
        CMsgSerializer reader(nullptr, kStorageMemory);
        if (!reader.IPCResultFromFileByMemMap(body.wstring().c_str())) return 20;
        const auto size = static_cast<std::int64_t>(bytes.size());
        platform::UniqueHandle file(platform::OpenExistingFile(body.wstring().c_str(), true));
        // A second, writable mapping of the same file: what is stored here shows in the reader's
        // view without a call in between.
        platform::UniqueHandle mapping(platform::CreateFileMappingReadWrite(file.Get(), size));
        void* writable = platform::MapWholeView(mapping.Get(), size);
        if (writable == nullptr) return 21;
        // volatile keeps the compiler from merging or dropping the stores of the writer's loop.
        auto* word = static_cast<volatile unsigned char*>(writable) + kNameLengthHighByte;
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            // 10 (the real length) and 0x7F00000A (far past the file) in turn.
            for (unsigned round = 0; !stop.load(std::memory_order_relaxed); ++round) {
                *word = (round & 1) != 0 ? 0x7F : 0;
            }
        });
        // The reader is handed the view it already holds. Attaching that pointer must not unmap
        // it, or the following passes would read released memory.
        auto* view = static_cast<unsigned char*>(reader.ResultView());
        const auto viewSize = static_cast<std::uint32_t>(reader.ResultFileSize());
        int names = 0;
        int shortReads = 0;
        for (int i = 0; i < kReads; ++i) {
            // -1 means that nothing was thrown. A pass counts as a name only if the name is also
            // right, so a header read from mixed lengths falls into neither counter.
            const int code = ThrownCode([&] { reader.AttachBuffer(view, viewSize); });
            if (code == kBufferOutOfRange) ++shortReads;
            if (code == -1 && reader.m_strCmdName == L"NAME") ++names;
        }
        // The order matters: the writer has to be stopped and joined before the mapping goes, or
        // it would store into unmapped memory. Joining first also means the length byte put back
        // below stays as written.
        stop = true;
        writer.join();
        *word = 0;
        platform::UnmapWholeView(writable, size);
        // Each pass must end in one of the two allowed ways. A single other code or a wrong name
        // makes the sum fall short of kReads.
        return names + shortReads == kReads ? 0 : 22;
    }));
}

// ---- paths a message may name -------------------------------------------------

TEST_F(MsgReadingTest, PathsOutsideTheSpillFormAreNotFollowed) {
    // A complete, readable message, so a path that was followed would load without trouble; only
    // the form of its name keeps the reader away.
    const std::string victimBytes = BuildMessage(L"VICTIM", L"V", 0, {"secret"});
    struct Case {
        std::string why;
        fs::path path;
    };
    const Case cases[] = {
        {"plain name", Dir() / "victim.dat"},
        {"no mst prefix", Dir() / "xst1.tmp"},
        {"no .tmp suffix", Dir() / "mst1.tmpx"},
        {"spill name as a folder part", Dir() / "mst2.tmp" / ".." / "victim2.dat"},
    };
    // The last path runs through this folder and back out, to victim2.dat beside it. The folder
    // must exist before the files are written, or the path would not resolve on systems that walk
    // it part by part.
    fs::create_directories(Dir() / "mst2.tmp");
    for (const Case& c : cases) msgread::WriteFile(c.path, victimBytes);
    for (const Case& c : cases) {
        ExpectNotFollowed(c.path.wstring(), c.why);
        // The same bytes afterwards show that the refused file was neither deleted nor rewritten.
        EXPECT_EQ(msgread::ReadFile(c.path), victimBytes) << c.why;
    }
}

TEST_F(MsgReadingTest, DirectoryWithASpillNameIsNotFollowed) {
    // The name is right and the kind is wrong: the spill form alone is not enough, the path must
    // also lead to a file.
    const fs::path folder = NewBodyPath();
    fs::create_directories(folder);
    ExpectNotFollowed(folder.wstring(), "directory");
    EXPECT_TRUE(fs::is_directory(folder));
    // Here a spill name appears in the path, but the last part is "..", and it is that part which
    // decides.
    ExpectNotFollowed((folder / "..").wstring(), "parent of a spill-named folder");
    EXPECT_TRUE(fs::is_directory(folder));
}

// The body-in-file flag is set but the name is empty, so there is nothing to open.
TEST_F(MsgReadingTest, EmptyPathIsNotFollowed) {
    ExpectNotFollowed(L"", "empty path");
}

TEST_F(MsgReadingTest, PathTooLongForTheFileNameIsNotFollowed) {
    // Longer than the 520 characters the buffer keeps, so a cut name could
    // name another file; the file need not exist for the check.
    std::wstring path = Dir().wstring();
    while (path.size() <= 520) path += L"/./";
    // Each "/./" lengthens the path without leading anywhere else, and the last part has the
    // correct spill form. Length is therefore the one thing wrong with it.
    path += L"mst1.tmp";
    ExpectNotFollowed(path, "too long");
}

// ---- chains of body files -------------------------------------------------------

// Body files naming the next one, the last holding the message.
std::vector<fs::path> WriteChain(const fs::path& dir, int links) {
    // All names are made before any file is written, because each link has to contain the name of
    // the one after it. links + 1 names cover the links and the final message.
    std::vector<fs::path> files;
    for (int i = 0; i <= links; ++i) files.push_back(msgread::SpillName(dir));
    for (int i = 0; i < links; ++i) {
        msgread::WriteFile(files[i],
                           msgread::PipeForm(L"LINK", L"LINK_ID", files[i + 1].wstring()));
    }
    msgread::WriteFile(files[links], BuildMessage(L"END", L"END_ID", 0, {"payload"}));
    return files;
}

TEST_F(MsgReadingTest, ChainsOfUpToFourBodyFilesAreFollowed) {
    // links counts the files that point onward, so 1 to 3 links are 2 to 4 body files with the
    // final one.
    for (int links = 1; links <= 3; ++links) {
        const std::vector<fs::path> files = WriteChain(Dir(), links);
        CMsgSerializer reader(nullptr, kStorageMemory);
        Load(reader, msgread::PipeForm(kCmd, kIdentity, files[0].wstring()));
        EXPECT_EQ(reader.m_strCmdName, L"END") << links;
        EXPECT_EQ(NextNarrow(reader), "payload") << links;
        // A link is deleted once its successor has been taken over; only the last file still backs
        // the message.
        for (int i = 0; i < links; ++i) EXPECT_FALSE(fs::exists(files[i])) << "link used up";
        EXPECT_TRUE(fs::exists(files[links])) << "the message's own body is kept while read";
        // The name the message reports is that of the last body, so Reset deletes that file and
        // not the first one the pipe bytes named.
        EXPECT_EQ(std::wstring(reader.FileName()), files[links].wstring());
        reader.Reset();
        EXPECT_FALSE(fs::exists(files[links]));
    }
}

TEST_F(MsgReadingTest, LongerChainsAreCutAndLeaveTheirFiles) {
    const std::vector<fs::path> files = WriteChain(Dir(), 4);  // five body files
    CMsgSerializer reader(nullptr, kStorageMemory);
    // One file more than is followed. The load raises the same code as a body cut short, and it
    // deletes nothing, not even the links already read.
    EXPECT_EQ(LoadCode(reader, msgread::PipeForm(kCmd, kIdentity, files[0].wstring())),
              kBufferOutOfRange);
    for (const fs::path& file : files) EXPECT_TRUE(fs::exists(file)) << file.string();
}

TEST_F(MsgReadingTest, BodyFileNamingItselfEndsInCodeZero) {
    const fs::path body = NewBodyPath();
    // The file is its own successor, so without a limit on the number of steps this load would
    // never end.
    msgread::WriteFile(body, msgread::PipeForm(L"LOOP", L"LOOP_ID", body.wstring()));
    CMsgSerializer reader(nullptr, kStorageMemory);
    EXPECT_EQ(LoadCode(reader, msgread::PipeForm(kCmd, kIdentity, body.wstring())),
              kBufferOutOfRange);
    EXPECT_TRUE(fs::exists(body));
}

// The link is small and is copied, while the body it names is large enough to be mapped. The
// reader has to drop its file mode for the link and keep the mapping made in the inner step.
TEST_F(MsgReadingTest, LinkToAMappedBodyHandsTheMappingOn) {
    const fs::path big = WriteSizedBody(NewBodyPath(), kMapThreshold);
    const fs::path link = NewBodyPath();
    msgread::WriteFile(link, msgread::PipeForm(L"LINK", L"LINK_ID", big.wstring()));
    CMsgSerializer reader(nullptr, kStorageMemory);
    Load(reader, msgread::PipeForm(kCmd, kIdentity, link.wstring()));
    EXPECT_EQ(reader.m_strCmdName, L"BIG");
    EXPECT_EQ(reader.Data(), reader.ResultView());
    EXPECT_FALSE(reader.InFileMode());
    // Only the link goes at this point. The big file is the message's storage now and stays until
    // Reset.
    EXPECT_FALSE(fs::exists(link));
    reader.Reset();
    EXPECT_FALSE(fs::exists(big));
}

// A read at an offset gives the file's bytes from there, as many as are
// left, and leaves the file position alone (the reading side reads a
// mapped body file's arguments this way).
TEST(FileReadAt, GivesTheBytesAtTheOffsetAndNoneAfterTheEnd) {
    testing_support::ScratchDir dir;
    const fs::path path = dir.Path() / "read-at.bin";
    std::string bytes(300000, '\0');
    // i * 7 alone would repeat every 256 bytes once cut to a char. Adding i / 256 makes
    // neighbouring stretches differ (byte 0 is 0, byte 256 is 1), so a read from a wrong block is
    // noticed.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 256);
    msgread::WriteFile(path, bytes);
    platform::UniqueHandle file(platform::OpenExistingFile(path.wstring().c_str(), true));
    ASSERT_TRUE(file.Valid());
    struct Case {
        std::int64_t offset;
        std::uint32_t size;
        std::uint32_t expected;
    };
    // At 299990 ten of the 100 bytes asked for are left; at and past 300000 there are none, and
    // that is a success with a count of 0. The last offset has zeros in its low 32 bits: cut to
    // that width it would read 4 bytes from the start of the file.
    const Case cases[] = {{0, 1000, 1000},
                          {123457, 65536, 65536},
                          {299990, 100, 10},
                          {300000, 100, 0},
                          {400000, 100, 0},
                          {0, 300000, 300000},
                          {std::int64_t{5} << 32, 4, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + " +" + std::to_string(c.size));
        // The buffer and the count start with values that no case expects, so a call that leaves
        // them untouched cannot pass.
        std::string got(c.size, '\xAA');
        std::uint32_t n = 12345;
        ASSERT_TRUE(platform::ReadFromFileAt(file.Get(), c.offset, got.data(), c.size, &n));
        ASSERT_EQ(n, c.expected);
        // The guard is needed because substr throws for a start past the end of the string, as
        // with offset 400000.
        if (n > 0) {
            EXPECT_EQ(got.substr(0, n), bytes.substr(static_cast<std::size_t>(c.offset), n));
        }
    }
    std::uint32_t n = 0;
    char byte = 0;
    // A bad handle and a negative offset return false, which sets them apart from a read at the
    // end of the file.
    EXPECT_FALSE(platform::ReadFromFileAt(platform::kNoHandle, 0, &byte, 1, &n));
    EXPECT_FALSE(platform::ReadFromFileAt(file.Get(), -1, &byte, 1, &n));
}

}  // namespace
