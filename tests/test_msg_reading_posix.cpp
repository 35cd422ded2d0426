// The reading side on POSIX: symbolic links, exact-case names, names too
// long for the buffer's file name, files of other users and of other types,
// files swapped in at a claimed file's name, and mapped files truncated or
// rewritten under the reader (and under the command manager's walk).
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/msg_arguments.h"
#include "libUtilSerialization/cp_CCmdProtocolV2.h"
#include "platform/file_mapping.h"
#include "platform/foreign_file.h"
#include "support/cmdmsg_bytes.h"
#include "support/msgread_files.h"
#include "support/spill_setting.h"

namespace {

namespace fs = std::filesystem;
using testing_support::BuildMessage;

TEST(MsgReadingPosix, SymbolicLinkWithASpillNameIsNotFollowed) {
    testing_support::ScratchDir dir;
    const std::string victimBytes = BuildMessage(L"VICTIM", L"V", 0, {"secret"});
    const fs::path victim = dir.Path() / "victim.dat";
    const fs::path spillVictim = msgread::SpillName(dir.Path());
    msgread::WriteFile(victim, victimBytes);
    msgread::WriteFile(spillVictim, victimBytes);
    const fs::path link = msgread::SpillName(dir.Path());
    const fs::path linkToSpill = msgread::SpillName(dir.Path());
    fs::create_symlink(victim, link);
    fs::create_symlink(spillVictim, linkToSpill);

    msgread::ExpectNotFollowed(link.wstring(), "link to a plain file");
    msgread::ExpectNotFollowed(linkToSpill.wstring(), "link to a spill file");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::is_symlink(linkToSpill));
    EXPECT_EQ(msgread::ReadFile(victim), victimBytes);
    EXPECT_EQ(msgread::ReadFile(spillVictim), victimBytes);
}

TEST(MsgReadingPosix, SpillNameIsMatchedExactly) {
    testing_support::ScratchDir dir;
    const fs::path upper = dir.Path() / "MST1.TMP";
    msgread::WriteFile(upper, BuildMessage(L"CMD", L"ID", 0, {}));
    msgread::ExpectNotFollowed(upper.wstring(), "upper case");
    EXPECT_TRUE(fs::exists(upper));
}

// A caller that names such a file itself gets it read, but a name cut to the
// buffer's 520 characters would name another file: it is kept off the
// buffer, and the file is not deleted.
TEST(MsgReadingPosix, OwnNameLongerThanTheFileNameIsReadButNotDeleted) {
    testing_support::ScratchDir dir;
    fs::path folder = dir.Path();
    while (folder.native().size() <= 540) folder /= std::string(100, 'd');
    fs::create_directories(folder);
    const fs::path body = folder / "mst1.tmp";
    msgread::WriteFile(body, BuildMessage(L"LONG", L"LONG_ID", 0, {"x"}));

    msgread::ExpectNotFollowed(body.wstring(), "too long from a message");
    EXPECT_TRUE(fs::exists(body));

    CMsgSerializer reader(nullptr, kStorageMemory);
    EXPECT_TRUE(reader.InternalReadFile(body.wstring().c_str()));
    EXPECT_EQ(reader.m_strCmdName, L"LONG");
    EXPECT_EQ(msgread::NextNarrow(reader), "x");
    EXPECT_EQ(reader.FileName()[0], L'\0');
    EXPECT_FALSE(reader.DeletesFile());
    reader.Reset();
    EXPECT_TRUE(fs::exists(body));
}

// ---- files of other users and other types -----------------------------------

constexpr uid_t kNobody = 65534;

// As root: a spill-form file given to nobody is not read, mapped or deleted
// for a message that root sent, wherever the path leads.
TEST(MsgReadingPosix, FilesOfAnotherUserAreNotFollowedForTheSender) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    testing_support::ScratchDir dir;
    testing_support::ScratchDir other;
    const std::string bytes = BuildMessage(L"VICTIM", L"V", 0, {"secret"});
    const fs::path copied = msgread::SpillName(other.Path());
    const fs::path mapped = msgread::SpillName(other.Path());
    msgread::WriteFile(copied, bytes);
    msgread::WriteSparse(mapped, {{0, bytes}}, 52428800);
    fs::create_directories(dir.Path() / "sub");
    fs::create_directory_symlink(other.Path(), dir.Path() / "link");
    for (const fs::path& file : {copied, mapped}) {
        ASSERT_EQ(::chown(file.c_str(), kNobody, kNobody), 0) << file;
        const fs::path viaDots =
            dir.Path() / "sub" / ".." / ".." / other.Path().filename() / file.filename();
        const fs::path viaLink = dir.Path() / "link" / file.filename();
        for (const fs::path& path : {file, viaDots, viaLink}) {
            CMsgSerializer reader(nullptr, kStorageMemory);
            EXPECT_EQ(
                msgread::LoadCodeFrom(reader, msgread::PipeForm(L"CMD", L"ID", path.wstring()),
                                      msgread::OwnUser()),
                kBufferOutOfRange)
                << path;
            EXPECT_FALSE(msgread::ResultFileOpen(reader)) << path;
            reader.Reset();
            ASSERT_TRUE(fs::exists(file)) << path;
        }
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kNobody);
    }
    EXPECT_EQ(msgread::ReadFile(copied), bytes);
    // The same files, for a message that nobody sent, are that sender's own.
    CMsgSerializer reader(nullptr, kStorageMemory);
    msgread::LoadFrom(reader, msgread::PipeForm(L"CMD", L"ID", copied.wstring()),
                      platform::SenderIdentity(std::to_string(kNobody)));
    EXPECT_EQ(reader.m_strCmdName, L"VICTIM");
    reader.Reset();
    EXPECT_FALSE(fs::exists(copied));
}

// What a name may have been swapped for between the check of its name and
// the open: a link, a FIFO, a folder. The open never follows or blocks, and
// refuses each; the object is left as it was.
TEST(MsgReadingPosix, ForeignOpenRefusesLinksFifosAndFoldersWithoutBlocking) {
    testing_support::ScratchDir dir;
    const fs::path target = msgread::SpillName(dir.Path());
    msgread::WriteFile(target, BuildMessage(L"CMD", L"ID", 0, {}));
    const fs::path link = msgread::SpillName(dir.Path());
    fs::create_symlink(target, link);
    const fs::path fifo = msgread::SpillName(dir.Path());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path folder = msgread::SpillName(dir.Path());
    fs::create_directory(folder);
    struct Case {
        fs::path path;
        int error;
    };
    for (const Case& c : {Case{link, ELOOP}, Case{fifo, EINVAL}, Case{folder, EISDIR}}) {
        for (const bool readWrite : {false, true}) {
            const platform::Handle h =
                platform::OpenForeignFile(c.path.wstring().c_str(), msgread::OwnUser(), readWrite);
            const int error = static_cast<int>(platform::LastError());
            EXPECT_EQ(h, platform::kNoHandle) << c.path;
            platform::CloseHandle(h);
            // A folder opened for writing fails in the open itself.
            if (!(c.error == EISDIR && !readWrite)) {
                EXPECT_EQ(error, c.error) << c.path << " " << readWrite;
            }
        }
    }
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_TRUE(fs::exists(target));
}

// ---- mapped files changed under the reader ---------------------------------------

// Reads elements as a receiver does until the message runs out; the code of
// the short read that ends it, -1 when none did within the bound.
int ReadToTheEnd(CMsgSerializer& msg) {
    return msgread::ThrownCode([&] {
        for (int i = 0; i < 20000000; ++i) {
            unsigned char* payload = nullptr;
            static_cast<CIPCMsgBuffer&>(msg) >> payload;
        }
    });
}

// A body of 50 MiB is mapped; another process truncates it (here: the same
// one, through another descriptor) while the reader still reads it. The
// rest reads as malformed, and the reader goes on with the next message.
TEST(MsgReadingPosix, TruncatedMappedBodyReadsAsMalformedAndTheReaderGoesOn) {
    struct Case {
        const char* why;
        bool sender;
        off_t cutTo;
    };
    for (const Case& c :
         {Case{"sender named, cut to 0", true, 0},
          Case{"sender named, cut to one page", true, 4096}, Case{"no sender, cut to 0", false, 0},
          Case{"no sender, cut to one page", false, 4096}}) {
        testing_support::ScratchDir dir;
        const fs::path body = msgread::SpillName(dir.Path());
        msgread::WriteSparse(body, {{0, BuildMessage(L"BIG", L"BIG_ID", 0, {"head"})}}, 52428800);
        EXPECT_TRUE(msgread::Survives([&] {
            CMsgSerializer reader(nullptr, kStorageMemory);
            const std::string pipe = msgread::PipeForm(L"CMD", L"ID", body.wstring());
            if (c.sender) {
                msgread::LoadFrom(reader, pipe, msgread::OwnUser());
            } else {
                msgread::Load(reader, pipe);
            }
            if (reader.ResultView() == nullptr || reader.m_strCmdName != L"BIG") return 10;
            if (::truncate(body.c_str(), c.cutTo) != 0) return 11;
            if (ReadToTheEnd(reader) != kBufferOutOfRange) return 12;
            if (platform::ViewIntact(reader.ResultView())) return 13;
            reader.Reset();
            if (fs::exists(body)) return 14;
            msgread::Load(reader, BuildMessage(L"NEXT", L"NEXT_ID", 0, {"n"}));
            return reader.m_strCmdName == L"NEXT" && msgread::NextNarrow(reader) == "n" ? 0 : 15;
        })) << c.why;
    }
}

// A claimed body file is deleted through its claim: a file that another
// process puts at its name after the claim (the claimed one renamed away) is
// left alone, for a copied body and for a mapped one alike.
TEST(MsgReadingPosix, AFileSwappedInAtAClaimedNameIsLeftAlone) {
    struct Case {
        const char* why;
        std::uint64_t size;  // of the body file: from 50 MiB on it is mapped
    };
    for (const Case& c : {Case{"copied", 0}, Case{"mapped", 52428800}}) {
        testing_support::ScratchDir dir;
        const fs::path body = msgread::SpillName(dir.Path());
        const std::string bytes = BuildMessage(L"BODY", L"BODY_ID", 0, {"arg"});
        msgread::WriteSparse(body, {{0, bytes}}, c.size != 0 ? c.size : bytes.size());
        CMsgSerializer reader(nullptr, kStorageMemory);
        msgread::LoadFrom(reader, msgread::PipeForm(L"CMD", L"ID", body.wstring()),
                          msgread::OwnUser());
        ASSERT_EQ(reader.m_strCmdName, L"BODY") << c.why;
        ASSERT_EQ(reader.ResultView() != nullptr, c.size != 0) << c.why;

        const fs::path moved = dir.Path() / "claimed-moved.dat";
        fs::rename(body, moved);
        msgread::WriteFile(body, "swapped in");
        reader.Reset();
        EXPECT_EQ(msgread::ReadFile(body), "swapped in") << c.why;
        EXPECT_TRUE(fs::exists(moved)) << c.why << ": only the name is ever deleted";
    }
}

namespace rewrite {

// The offsets of the length words of the elements in bytes (the test's own).
std::vector<std::size_t> LengthWords(const std::string& bytes) {
    std::vector<std::size_t> offsets;
    for (std::size_t at = 0; at + 4 <= bytes.size();) {
        offsets.push_back(at);
        at += 4 + testing_support::ReadLe32(bytes, at);
    }
    return offsets;
}

// A child that rewrites the words at offsets of the file in a loop, through
// its own descriptor, until it is killed; it writes one byte to ready after
// its first round.
pid_t StartRewriter(const fs::path& file, const std::vector<std::size_t>& offsets,
                    std::uint32_t realBig, int ready) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) ::_exit(2);
    const std::uint32_t values[] = {0,          1,       0x7FFFFFFF,  0xFFFFFFFF,
                                    0xFFFFFFFC, realBig, realBig + 1, 52428800};
    for (unsigned round = 0;; ++round) {
        for (std::size_t i = 0; i < offsets.size(); ++i) {
            const std::string word =
                testing_support::Le32(values[(round + i) % (sizeof values / sizeof values[0])]);
            if (::pwrite(fd, word.data(), 4, static_cast<off_t>(offsets[i])) != 4) ::_exit(3);
        }
        if (round == 0 && ::write(ready, "r", 1) != 1) ::_exit(4);
    }
}

// Reads every argument as the command manager does (checked, then read again
// to print) and touches every byte of every view.
unsigned ReadLikeTheManager(CMsgSerializer& reader) {
    tools::MessageArguments arguments;
    if (!arguments.Read(reader, UINT64_MAX)) return 0;
    serialization::ElementReader again = arguments.Reader();
    serialization::ElementView view;
    unsigned sum = 0;
    while (again.Next(&view) == serialization::ElementStatus::kRead) {
        for (const unsigned char b : view) sum += b;
    }
    return sum;
}

}  // namespace rewrite

// A mapped body whose owner rewrites its length words while the reading side
// and the command manager's walk read it: every round ends in a message read
// or a short-read exception, never a crash or a sanitizer report.
TEST(MsgReadingPosix, LengthWordsRewrittenWhileTheManagerReadsNeverCrashIt) {
    testing_support::ScratchDir dir;
    const fs::path body = msgread::SpillName(dir.Path());
    constexpr std::uint64_t kSize = 52428800;
    const std::string head = BuildMessage(L"BIG", L"BIG_ID", 0, std::vector<std::string>(32, "ab"));
    const auto bigLength = static_cast<std::uint32_t>(kSize - head.size() - 4);
    msgread::WriteSparse(body, {{0, head + testing_support::Le32(bigLength)}}, kSize);
    std::vector<std::size_t> offsets = rewrite::LengthWords(head);
    offsets.push_back(head.size());

    EXPECT_TRUE(msgread::Survives([&] {
        int ready[2];
        if (::pipe(ready) != 0) return 30;
        const pid_t rewriter = rewrite::StartRewriter(body, offsets, bigLength, ready[1]);
        if (rewriter < 0) return 31;
        char byte = 0;
        if (::read(ready[0], &byte, 1) != 1) return 32;
        int rounds = 0;
        int outcomes = 0;
        volatile unsigned sink = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        for (; rounds < 400 && std::chrono::steady_clock::now() < until; ++rounds) {
            const fs::path link = msgread::SpillName(dir.Path());
            fs::create_hard_link(body, link);
            CMsgSerializer reader(nullptr, kStorageMemory);
            const int code = msgread::ThrownCode([&] {
                msgread::Load(reader, msgread::PipeForm(L"CMD", L"ID", link.wstring()));
                sink = sink + rewrite::ReadLikeTheManager(reader);
            });
            if (code == -1 || code == kBufferOutOfRange) ++outcomes;
        }
        ::kill(rewriter, SIGKILL);
        ::waitpid(rewriter, nullptr, 0);
        return rounds > 0 && outcomes == rounds ? 0 : 33;
    }));
}

}  // namespace
