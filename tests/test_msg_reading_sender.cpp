// The reading side with the sender named: body files are followed only when
// the sender owns them, are read through one claimed handle, and are
// delivered at most once. Shared by both builds.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "libUtilSerialization/cp_CCmdProtocolV2.h"
#include "platform/env.h"
#include "platform/named_pipe.h"
#include "platform/pipe_listener.h"
#include "platform/sender_identity.h"
#include "support/cmdmsg_bytes.h"
#include "support/msgread_files.h"
#include "support/spill_setting.h"

namespace {

namespace fs = std::filesystem;
using msgread::LoadCodeFrom;
using msgread::LoadFrom;
using msgread::NextNarrow;
using msgread::OtherUser;
using msgread::OwnUser;
using msgread::ResultFileOpen;
using testing_support::BuildMessage;

// 50 * 1024 * 1024 bytes, that is 50 MiB. AMappedBodyIsClaimedAndDeletedWhenLetGo writes a body of
// exactly this size and expects it mapped, so the limit itself already counts as large enough.
constexpr std::uint64_t kMapThreshold = 52428800;
const std::wstring kCmd = L"CMPEXAV2_PUT_BLACK_LIST";
// Prefix, command, then three numbers joined by underscores. Together with kCmd it heads the pipe
// message only, so a reader that ends up with BODY and BODY_ID must have gone on to the body file.
const std::wstring kIdentity = L"0105CMPEXAV2_PUT_BLACK_LIST77_42_43";

class SenderReadingTest : public testing::Test {
  protected:
    // A sender that is not known is refused, so without this check the tests that load as
    // OwnUser() would fail for a reason that has nothing to do with reading. A fatal failure in
    // SetUp keeps the test body from running.
    void SetUp() override { ASSERT_TRUE(OwnUser().Known()) << "the test's own user is not known"; }

    // Writes a complete message in memory form (the 0) under a spill name. Its command and
    // identity differ from kCmd and kIdentity on purpose, so the members show which of the two
    // messages was read last.
    fs::path WriteBody(const fs::path& folder, const std::vector<std::string>& args) {
        const fs::path path = msgread::SpillName(folder);
        msgread::WriteFile(path, BuildMessage(L"BODY", L"BODY_ID", 0, args));
        return path;
    }
    std::string PipeFormOf(const fs::path& body) const {
        return msgread::PipeForm(kCmd, kIdentity, body.wstring());
    }

    // GoogleTest builds a new fixture object for each test, so no test sees the body files of
    // another through this member.
    testing_support::ScratchDir m_dir;
};

// A body file refused: the load ends short (code 0), nothing is held and
// the file is untouched.
void ExpectRefused(const std::wstring& path, const platform::SenderIdentity& sender,
                   const std::string& expectedBytes, const std::string& why) {
    CMsgSerializer reader(nullptr, kStorageMemory);
    // The code is compared, not just success or failure: a refused path looks to the caller like a
    // message that ran out of bytes.
    EXPECT_EQ(LoadCodeFrom(reader, msgread::PipeForm(kCmd, kIdentity, path), sender),
              kBufferOutOfRange)
        << why;
    // Asked before Reset, because Reset lets go of a held file and would hide one that had been
    // opened.
    EXPECT_FALSE(ResultFileOpen(reader)) << why;
    // Reset is the step that deletes a body the reader holds. Comparing the bytes only after it
    // shows that a refused reader did not take on the duty to delete.
    reader.Reset();
    EXPECT_EQ(msgread::ReadFile(fs::path(path)), expectedBytes) << why << ": file untouched";
}

TEST_F(SenderReadingTest, ASendersOwnBodyFileIsReadAndDeletedWhenLetGo) {
    const fs::path body = WriteBody(m_dir.Path(), {"10.0.0.1", "list"});
    CMsgSerializer reader(nullptr, kStorageMemory);
    LoadFrom(reader, PipeFormOf(body), OwnUser());
    EXPECT_EQ(reader.m_strCmdName, L"BODY");
    EXPECT_EQ(reader.m_strIdentity, L"BODY_ID");
    // The member names the body the message came from, not the pipe.
    EXPECT_EQ(reader.m_strMsgFileName, body.wstring());
    EXPECT_EQ(NextNarrow(reader), "10.0.0.1");
    EXPECT_EQ(NextNarrow(reader), "list");
    EXPECT_TRUE(fs::exists(body)) << "kept while the message holds it";
    reader.Reset();
    EXPECT_FALSE(fs::exists(body));
    EXPECT_EQ(reader.m_strCmdName, L"BODY") << "Reset keeps the members";
}

TEST_F(SenderReadingTest, BodyFileIsDeletedWhenTheMessageGoes) {
    const fs::path body = WriteBody(m_dir.Path(), {"one"});
    {
        // The inner block ends the reader's life without a Reset, so here it is the destructor
        // that has to delete the file.
        CMsgSerializer reader(nullptr, kStorageMemory);
        LoadFrom(reader, PipeFormOf(body), OwnUser());
        EXPECT_EQ(NextNarrow(reader), "one");
    }
    EXPECT_FALSE(fs::exists(body));
}

TEST_F(SenderReadingTest, AFileTheSenderDoesNotOwnIsNeitherReadNorDeleted) {
    const std::string bytes = BuildMessage(L"VICTIM", L"V", 0, {"secret"});
    const fs::path body = msgread::SpillName(m_dir.Path());
    msgread::WriteFile(body, bytes);
    // The test's own user owns the file in both calls; only the sender named to the reader
    // changes. That way no file has to be handed to another account, which would need extra
    // rights.
    ExpectRefused(body.wstring(), OtherUser(), bytes, "owned by another user");
    // A default-made identity stands for a sender nobody could name. It must be refused like a
    // stranger, not treated as if no check were asked for.
    ExpectRefused(body.wstring(), platform::SenderIdentity(), bytes, "sender not known");
}

// Wherever the path leads (another folder, through "..", through a
// symbolic link to a folder), a file the sender does not own stays as it is.
TEST_F(SenderReadingTest, PathsToAnotherUsersFileAreNotFollowed) {
    testing_support::ScratchDir other;
    const std::string bytes = BuildMessage(L"VICTIM", L"V", 0, {"secret"});
    const fs::path victim = msgread::SpillName(other.Path());
    msgread::WriteFile(victim, bytes);
    fs::create_directories(m_dir.Path() / "sub");
    struct Case {
        std::string why;
        fs::path path;
    };
    // The second path climbs from sub to m_dir and on to its parent, then goes down into the other
    // scratch folder. It therefore works only while both scratch folders lie side by side, which
    // the ASSERT_TRUE in the loop confirms.
    std::vector<Case> cases = {
        {"another folder", victim},
        {"through ..",
         m_dir.Path() / "sub" / ".." / ".." / other.Path().filename() / victim.filename()},
    };
    std::error_code linkError;
    // The error_code form does not throw. Making a symbolic link can need a special right on
    // Windows, and the other cases should still run without it.
    fs::create_directory_symlink(other.Path(), m_dir.Path() / "link", linkError);
    if (!linkError)
        cases.push_back({"through a linked folder", m_dir.Path() / "link" / victim.filename()});
    for (const Case& c : cases) {
        // A path that leads nowhere would be refused as well and prove nothing, so the file must
        // first be reachable through it.
        ASSERT_TRUE(fs::exists(c.path)) << c.why;
        ExpectRefused(c.path.wstring(), OtherUser(), bytes, c.why);
    }
    // Skipping comes after the loop so that the two cases without a link have been checked by
    // then.
    if (linkError) GTEST_SKIP() << "no symbolic link to a folder here: " << linkError.message();
}

TEST_F(SenderReadingTest, AReplayedPathIsDeliveredAtMostOnce) {
    const fs::path body = WriteBody(m_dir.Path(), {"once"});
    const std::string pipe = PipeFormOf(body);
    CMsgSerializer first(nullptr, kStorageMemory);
    LoadFrom(first, pipe, OwnUser());
    EXPECT_EQ(NextNarrow(first), "once");

    // The first reader is still alive and holds the body here, so the file exists and has the
    // right owner. Only the claim can turn this second reader away.
    CMsgSerializer replay(nullptr, kStorageMemory);
    EXPECT_EQ(LoadCodeFrom(replay, pipe, OwnUser()), kBufferOutOfRange)
        << "claimed by the first reader";
    replay.Reset();
    EXPECT_TRUE(fs::exists(body)) << "a refused reader deletes nothing";

    first.Reset();
    EXPECT_FALSE(fs::exists(body));
    // Now the file is gone instead of claimed, yet the caller gets the same code: a replay fails
    // alike before and after the first reader lets go.
    CMsgSerializer late(nullptr, kStorageMemory);
    EXPECT_EQ(LoadCodeFrom(late, pipe, OwnUser()), kBufferOutOfRange) << "used up";
}

TEST_F(SenderReadingTest, AMappedBodyIsClaimedAndDeletedWhenLetGo) {
    const fs::path body = msgread::SpillName(m_dir.Path());
    // The message sits at offset 0 and the file is then stretched to the threshold, so it reaches
    // the mapping size with few bytes written.
    msgread::WriteSparse(body, {{0, BuildMessage(L"BIG", L"BIG_ID", 0, {"head"})}}, kMapThreshold);
    const std::string pipe = PipeFormOf(body);
    CMsgSerializer reader(nullptr, kStorageMemory);
    LoadFrom(reader, pipe, OwnUser());
    EXPECT_EQ(reader.m_strCmdName, L"BIG");
    EXPECT_EQ(NextNarrow(reader), "head");
    EXPECT_EQ(reader.ResultFileName(), body.wstring());
    // A view that is not null is how these tests tell a mapped body from a copied one. It is an
    // ASSERT because the size checked next has meaning only for a mapped file.
    ASSERT_NE(reader.ResultView(), nullptr) << "read in place";
    EXPECT_EQ(reader.ResultFileSize(), static_cast<std::int64_t>(kMapThreshold));

    CMsgSerializer replay(nullptr, kStorageMemory);
    EXPECT_EQ(LoadCodeFrom(replay, pipe, OwnUser()), kBufferOutOfRange);
    EXPECT_FALSE(ResultFileOpen(replay));

    reader.Reset();
    EXPECT_FALSE(fs::exists(body));
    EXPECT_FALSE(ResultFileOpen(reader));
}

// A receiver may map body files from a smaller size on; the files a mapped
// or copied body leads to are read by the same rule, and each is claimed and
// deleted as the default sizes are.
TEST_F(SenderReadingTest, BodiesAreMappedFromTheSizeTheReceiverSets) {
    constexpr std::int64_t kMiB = 1 << 20;
    // mapFrom is used only when set is true; otherwise the reader keeps its default limit. mapped
    // is the expected outcome, not an input.
    struct Case {
        const char* label;
        bool set;
        std::int64_t mapFrom;
        std::int64_t size;
        bool mapped;
    };
    // The limit is inclusive: with 1048576 set, a file of 1048575 bytes is copied and one of
    // 1048576 is mapped. Zero and -5 are both raised to one byte, so even the 128-byte file is
    // mapped.
    const Case cases[] = {
        {"not set, below 50 MiB", false, 0, kMiB, false},
        {"set, one byte below", true, kMiB, kMiB - 1, false},
        {"set, at the size", true, kMiB, kMiB, true},
        {"set, above it", true, kMiB, 3 * kMiB, true},
        {"zero means one byte", true, 0, 128, true},
        {"below zero means one byte", true, -5, 128, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path body = msgread::SpillName(m_dir.Path());
        const std::string head = BuildMessage(L"SIZED", L"SIZED_ID", 0, {"first"});
        msgread::WriteSparse(body, {{0, head}}, static_cast<std::uint64_t>(c.size));
        CMsgSerializer reader(nullptr, kStorageMemory);
        // Must come before the load, since the choice between copying and mapping is made while
        // the body file is opened.
        if (c.set) reader.MapBodyFilesFrom(c.mapFrom);
        LoadFrom(reader, PipeFormOf(body), OwnUser());
        EXPECT_EQ(reader.m_strCmdName, L"SIZED");
        EXPECT_EQ(NextNarrow(reader), "first");
        EXPECT_EQ(reader.ResultView() != nullptr, c.mapped);
        // A copied body leaves no result file behind, so its size reads as 0 and not as the length
        // of the file.
        EXPECT_EQ(reader.ResultFileSize(), c.mapped ? c.size : 0);
        reader.Reset();
        EXPECT_FALSE(fs::exists(body));
    }

    // A small body copied, naming a larger one that is then mapped.
    const fs::path end = msgread::SpillName(m_dir.Path());
    msgread::WriteSparse(end, {{0, BuildMessage(L"END", L"END_ID", 0, {"payload"})}}, 2 * kMiB);
    const fs::path link = msgread::SpillName(m_dir.Path());
    msgread::WriteFile(link, msgread::PipeForm(L"LINK", L"LINK_ID", end.wstring()));
    CMsgSerializer reader(nullptr, kStorageMemory);
    reader.MapBodyFilesFrom(kMiB);
    LoadFrom(reader, PipeFormOf(link), OwnUser());
    EXPECT_EQ(reader.m_strCmdName, L"END");
    EXPECT_EQ(NextNarrow(reader), "payload");
    EXPECT_EQ(reader.ResultFileName(), end.wstring()) << "the chain's end is mapped";
    // Checked before Reset: the link has served its purpose once its path is read, while the
    // mapped end is still held.
    EXPECT_FALSE(fs::exists(link));
    reader.Reset();
    EXPECT_FALSE(fs::exists(end));
}

// Pipe, link and end make two hops, and each file must pass the ownership check for the same
// sender. The members end up with the values of the last message in the chain.
TEST_F(SenderReadingTest, ChainsAreFollowedWithTheSameSender) {
    const fs::path end = WriteBody(m_dir.Path(), {"payload"});
    const fs::path link = msgread::SpillName(m_dir.Path());
    msgread::WriteFile(link, msgread::PipeForm(L"LINK", L"LINK_ID", end.wstring()));
    CMsgSerializer reader(nullptr, kStorageMemory);
    LoadFrom(reader, PipeFormOf(link), OwnUser());
    EXPECT_EQ(reader.m_strCmdName, L"BODY");
    EXPECT_EQ(NextNarrow(reader), "payload");
    EXPECT_FALSE(fs::exists(link)) << "the link is used up";
    reader.Reset();
    EXPECT_FALSE(fs::exists(end));
}

TEST_F(SenderReadingTest, ABodyCutShortStaysOnDisk) {
    const std::string full = BuildMessage(kCmd, kIdentity, 0, {});
    const fs::path body = msgread::SpillName(m_dir.Path());
    // Name and owner are both in order here, so only the contents can cause the refusal. Unlike a
    // body read whole, a broken one is not used up, and its 30 bytes must survive Reset.
    msgread::WriteFile(body, full.substr(0, 30));
    CMsgSerializer reader(nullptr, kStorageMemory);
    EXPECT_EQ(LoadCodeFrom(reader, PipeFormOf(body), OwnUser()), kBufferOutOfRange);
    reader.Reset();
    EXPECT_EQ(msgread::ReadFile(body), full.substr(0, 30));
}

// The server end of a pipe tells who connected: the user this test runs as.
TEST(PipeSender, TheServerEndTellsTheClientsUser) {
    // The process id keeps test runs that go on at the same time from meeting on one pipe name.
    const std::wstring name =
        L"cmpexa_test_sender_" + std::to_wstring(platform::Env::Current().ProcessId());
    std::unique_ptr<platform::PipeListener> listener =
        platform::PipeListener::Create(name.c_str(), 1);
    ASSERT_NE(listener, nullptr) << platform::LastError();
    const std::wstring full = L"\\\\.\\pipe\\" + name;
    // The client connects and writes before Accept is called, so one thread can play both ends.
    // The deadlines keep a broken pipe from hanging the test.
    platform::UniqueHandle client(
        platform::PipeOpenForWrite(full.c_str(), platform::Deadline::After(10000)));
    ASSERT_TRUE(client.Valid()) << platform::LastError();
    std::uint32_t written = 0;
    ASSERT_TRUE(
        platform::PipeWrite(client.Get(), "hello", 5, &written, platform::Deadline::After(10000)));
    std::unique_ptr<platform::PipeConnection> connection = listener->Accept();
    ASSERT_NE(connection, nullptr);
    std::string piece;
    ASSERT_TRUE(connection->ReadMessage(piece));
    EXPECT_EQ(piece, "hello");
    const platform::SenderIdentity sender = connection->Sender();
    EXPECT_TRUE(sender.Known());
    // Both ends live in this process, so the token taken from the connection has to equal the one
    // of the test's own user.
    EXPECT_EQ(sender.Token(), OwnUser().Token());
    client.Reset();
    listener->Shutdown();
}

}  // namespace
