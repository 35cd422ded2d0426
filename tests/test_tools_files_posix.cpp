// What the tools do with files a hostile local user can shape: the command
// manager's --save folder (who may write it, links planted under the names it
// writes, a body file that claims to be huge, a disk that fills up), and the
// command-line client's @FILE (FIFOs, devices and directories refused at
// once, standard input read for @-).
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/msg_save.h"
#include "support/child_process.h"
#include "support/cmdmsg_bytes.h"
#include "support/pipe_recorder.h"
#include "support/spill_setting.h"

// Drives the message saver in process, and the manager and client as child processes, then
// compares file names, bytes, exit codes and error text. The saver tests build a MessageSaver on a
// scratch folder, check Ok(), and store messages either with Save or with Stage followed by
// Commit, which settles the final number. FileForm supplies messages whose body lies in a separate
// file, so a stored one can yield a .msg and a .body. The client tests go through RunClient, which
// ties standard input to a chosen file and captures standard error. Tests share no state, since
// each makes its own scratch folder, and steps that need privileges the process lacks are skipped.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing_support::BuildMessage;
using testing_support::Element;
using testing_support::Utf16LeZ;

// The ownership case spells this number out in its expected text, so the two must change together.
constexpr uid_t kOtherUser = 65534;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Builds a message that names its body file: the path follows as a last element, and the third
// argument is 2 where messages with inline content pass 0. The saver then has a second file to
// copy.
std::string FileForm(const fs::path& body) {
    return BuildMessage(L"CMPEXAV2_PUT_BLACK_LIST", L"0105CMPEXAV2_PUT_BLACK_LIST1_2_3", 2, {}) +
           Element(Utf16LeZ(body.wstring()));
}

// Directory iteration has no defined order, so the names are sorted to let a test compare them
// with ElementsAre.
std::vector<std::string> Names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// ---- the folder ----------------------------------------------------------------

TEST(SaveFolder, RefusedUnlessOnlyItsOwnerOrRootCanWriteIt) {
    testing_support::ScratchDir scratch;
    struct Case {
        const char* label;
        mode_t mode;
        uid_t owner;  // -1: this user
        // Text the refusal must contain; nullptr means the folder must be accepted.
        const char* says;
    };
    // Mode 0777 has both the group and the other write bit, and the expected text is the one about
    // others; 0770 isolates the group bit. The accepted 0755 shows that being readable is no
    // ground for refusal.
    const Case cases[] = {
        {"writable by others", 0777, static_cast<uid_t>(-1),
         "can be written by others (mode 0777)"},
        {"writable by its group", 0770, static_cast<uid_t>(-1), "can be written by its group"},
        {"owned by another user", 0700, kOtherUser, "is owned by user 65534"},
        {"private", 0700, static_cast<uid_t>(-1), nullptr},
        {"readable by all", 0755, static_cast<uid_t>(-1), nullptr},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The counter gives each case a fresh folder, dir0 to dir4, so no mode or owner carries
        // over from an earlier case.
        const fs::path dir = scratch.Path() / ("dir" + std::to_string(n++));
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        // The mode is set separately because mkdir is subject to the umask: with 022, a request
        // for 0777 would give 0755, which is an accepted mode, and the case would test nothing.
        ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
        // The group argument of -1 leaves the group as it is. A failed chown drops this case
        // alone; the loop goes on to the next.
        if (c.owner != static_cast<uid_t>(-1) && ::chown(dir.c_str(), c.owner, -1) != 0) {
            continue;  // not root: no other owner to be had
        }
        tools::MessageSaver saver(dir.string());
        EXPECT_EQ(saver.Ok(), c.says == nullptr) << saver.Problem();
        if (c.says != nullptr) {
            EXPECT_THAT(saver.Problem(), HasSubstr(dir.string()));
            EXPECT_THAT(saver.Problem(), HasSubstr(c.says));
        }
    }
}

TEST(SaveFolder, RefusedThroughALinkOrBelowAParentOthersCanWrite) {
    testing_support::ScratchDir scratch;
    // The target is itself a private folder that would be accepted, so the link is the one reason
    // left for refusing.
    const fs::path real = scratch.Path() / "real";
    ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
    const fs::path link = scratch.Path() / "link";
    fs::create_directory_symlink(real, link);
    tools::MessageSaver throughLink(link.string());
    EXPECT_FALSE(throughLink.Ok());
    EXPECT_THAT(throughLink.Problem(), HasSubstr("is a symbolic link"));

    const fs::path open = scratch.Path() / "open";
    ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    // The folder "saved" does not exist yet, so the verdict has to come from its parent.
    tools::MessageSaver below((open / "saved").string());
    EXPECT_FALSE(below.Ok());
    EXPECT_THAT(below.Problem(), HasSubstr("its parent folder " + open.string()));
    // The sticky bit (as on /tmp) keeps others from moving what is not theirs.
    ASSERT_EQ(::chmod(open.c_str(), 01777), 0);
    // Same path as the refusal above; 01777 keeps all the write bits of 0777, so the sticky bit
    // alone turns the verdict.
    tools::MessageSaver sticky((open / "saved").string());
    EXPECT_TRUE(sticky.Ok()) << sticky.Problem();
}

TEST(SaveFolder, TheManagerRefusesSuchAFolderAtStartAndSaysWhy) {
    testing_support::ScratchDir scratch;
    const fs::path dir = scratch.Path() / "open";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    // 0757 sets the write bit for others but not for the group, so the message can have only one
    // cause.
    ASSERT_EQ(::chmod(dir.c_str(), 0757), 0);
    std::string error;
    auto manager = testing_support::ChildProcess::Start(
        "cmpexa-cmd-manager", {"--pipe", "pexa", "--save", dir.string()}, &error);
    ASSERT_NE(manager, nullptr) << error;
    // Starts at a value no exit status can have, so an unset code cannot pass for the expected 1.
    int code = -1;
    ASSERT_TRUE(manager->Wait(30s, &code));
    EXPECT_EQ(code, 1);
    EXPECT_THAT(manager->Stderr(), HasSubstr("cmpexa-cmd-manager: " + dir.string() +
                                             " can be written by others (mode 0757)"));
}

// ---- the files -------------------------------------------------------------------

// Links under every name the saver writes, pointing at a file that must not
// change: none is followed, and the message's other files are still written.
TEST(SaveFolder, NeverWritesThroughALinkPlantedUnderItsNames) {
    testing_support::ScratchDir scratch;
    const fs::path dir = scratch.Path() / "saved";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    // The links point at an existing file with known content, so a write that followed one would
    // show as changed bytes.
    const fs::path victim = scratch.Path() / "victim";
    WriteBytes(victim, "precious");
    const fs::path body = scratch.Path() / "mst000001.tmp";
    const std::string bodyBytes = BuildMessage(L"CMPEXAV2_PUT_BLACK_LIST", L"id", 0, {"10.0.0.1"});
    WriteBytes(body, bodyBytes);
    // Staged names draw on one counter for both kinds of file. With 1 taken for the .msg it moves
    // to 2, then finds 3 taken for the .body and moves to 4; hence .staged-2.msg and
    // .staged-4.body below.
    for (const char* name :
         {".staged-1.msg", ".staged-3.body", "000001-CMPEXAV2_PUT_BLACK_LIST.msg",
          "000001-CMPEXAV2_PUT_BLACK_LIST.body"}) {
        fs::create_symlink(victim, dir / name);
    }
    tools::MessageSaver saver(dir.string());
    ASSERT_TRUE(saver.Ok()) << saver.Problem();
    const std::string message = FileForm(body);
    tools::SavedMessage saved = saver.Stage(message, platform::CurrentUserIdentity());
    EXPECT_EQ(saved.stagedMsg, ".staged-2.msg");  // the taken names skipped
    EXPECT_EQ(saved.stagedBody, ".staged-4.body");
    std::string why;
    // The taken number is passed over, never written through.
    EXPECT_TRUE(saver.Commit(saved, 1, &why)) << why;
    // Commit was asked for number 1 and stores the name it really used in the SavedMessage, so
    // callers must read it from there.
    EXPECT_EQ(saved.msgName, "000002-CMPEXAV2_PUT_BLACK_LIST.msg");
    EXPECT_EQ(ReadBytes(victim), "precious");
    for (const char* name :
         {".staged-1.msg", ".staged-3.body", "000001-CMPEXAV2_PUT_BLACK_LIST.msg",
          "000001-CMPEXAV2_PUT_BLACK_LIST.body"}) {
        // is_symlink looks at the entry itself and not its target, so this also fails if a link
        // was replaced by a regular file.
        EXPECT_TRUE(fs::is_symlink(dir / name)) << name;
    }
    // The .msg holds the message exactly as staged, still with the original body path; the body's
    // bytes go into the .body of the same number.
    EXPECT_EQ(ReadBytes(dir / "000002-CMPEXAV2_PUT_BLACK_LIST.msg"), message);
    EXPECT_EQ(ReadBytes(dir / "000002-CMPEXAV2_PUT_BLACK_LIST.body"), bodyBytes);
    // After Commit the files exist under their final names alone.
    EXPECT_FALSE(fs::exists(dir / ".staged-2.msg"));
    EXPECT_FALSE(fs::exists(dir / ".staged-4.body"));
    // Every later number follows past it.
    tools::SavedMessage next = saver.Stage(message, platform::CurrentUserIdentity());
    // The shift of one found at the first Commit persists: asked for 2, the saver uses 3, which
    // keeps the order of the numbers asked for.
    EXPECT_TRUE(saver.Commit(next, 2, &why)) << why;
    EXPECT_EQ(ReadBytes(dir / "000003-CMPEXAV2_PUT_BLACK_LIST.msg"), message);
    EXPECT_EQ(ReadBytes(dir / "000003-CMPEXAV2_PUT_BLACK_LIST.body"), bodyBytes);
}

// A manager started again on the folder of an earlier run: its messages take
// the numbers after the old ones, in the order of its lines, and none is lost.
TEST(SaveFolder, ARunAfterAnEarlierOneNumbersItsFilesPastTheOldOnes) {
    testing_support::ScratchDir scratch;
    const fs::path dir = scratch.Path() / "saved";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    const std::string message = BuildMessage(L"CMPEXAV2_PURGE_BLACK_LIST", L"id", 0, {});
    std::string why;
    {
        // The inner scope ends the first saver before the second opens the folder, as two separate
        // runs would. Its three saves take numbers 1 to 3.
        tools::MessageSaver first(dir.string());
        ASSERT_TRUE(first.Ok()) << first.Problem();
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(first.Save(message, platform::CurrentUserIdentity(), &why)) << why;
        }
    }
    tools::MessageSaver second(dir.string());
    ASSERT_TRUE(second.Ok()) << second.Problem();
    // The second run counts from 1 again, and its requests 1 and 2 must land on 4 and 5. The five
    // literal zeros below make a six-digit number only while the sum stays a single digit.
    for (std::uint64_t number = 1; number <= 2; ++number) {
        tools::SavedMessage saved = second.Stage(message, platform::CurrentUserIdentity());
        ASSERT_TRUE(second.Commit(saved, number, &why)) << why;
        EXPECT_EQ(saved.msgName,
                  "00000" + std::to_string(3 + number) + "-CMPEXAV2_PURGE_BLACK_LIST.msg");
    }
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        // rfind with position 0 matches only at the start of the name, so a result of 0 would mean
        // a staged file was left behind.
        EXPECT_NE(entry.path().filename().string().rfind(".staged", 0), 0u) << entry.path();
        ++files;
    }
    // Three files from the first run and two from the second; these messages name no body file, so
    // there is one file per message.
    EXPECT_EQ(files, 5u);
}

// A sparse body file of 512 GiB: refused from its size before a byte is
// copied (the time bound is only a guard against a hang).
TEST(SaveFolder, ABodyPastTheBoundIsRefusedBeforeTheCopyStarts) {
    testing_support::ScratchDir scratch;
    const fs::path body = scratch.Path() / "mst000002.tmp";
    {
        const int fd = ::open(body.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        // ftruncate sets the length without writing data, so the file takes almost no disk space.
        // The shift is done in off_t because 512 << 30, or 549755813888, does not fit in an int.
        ASSERT_EQ(::ftruncate(fd, off_t{512} << 30), 0);
        ::close(fd);
    }
    const fs::path dir = scratch.Path() / "saved";
    // The second argument is the body bound, here 1048576 bytes. The folder was not created
    // beforehand; the saver makes it.
    tools::MessageSaver saver(dir.string(), 1u << 20);
    ASSERT_TRUE(saver.Ok()) << saver.Problem();
    const auto start = std::chrono::steady_clock::now();
    std::string why;
    EXPECT_FALSE(saver.Save(FileForm(body), platform::CurrentUserIdentity(), &why));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_THAT(why, HasSubstr("it is 549755813888 bytes, past the bound of 1048576 bytes"));
    // Save returns false for the body, yet the message itself is kept, with no .body and no staged
    // file beside it.
    EXPECT_THAT(Names(dir), testing::ElementsAre("000001-CMPEXAV2_PUT_BLACK_LIST.msg"));
}

// In a private mount namespace, a save folder on a 64 KiB file system: the
// copy of a 1 MiB body stops at the first failed write, says the system's
// reason, and leaves no partial copy. Runs in a child, which reports back
// through its exit status and a file.
TEST(SaveFolder, AFullDiskStopsTheCopyWithTheSystemsReason) {
    testing_support::ScratchDir scratch;
    const fs::path body = scratch.Path() / "mst000003.tmp";
    // The body lies outside the small file system, so its 1 MiB is written in full and only the
    // copy runs out of room.
    WriteBytes(body,
               BuildMessage(L"CMPEXAV2_PUT_BLACK_LIST", L"id", 0, {std::string(1 << 20, 'x')}));
    const fs::path mountPoint = scratch.Path() / "small";
    ASSERT_EQ(::mkdir(mountPoint.c_str(), 0700), 0);
    const fs::path report = scratch.Path() / "report.txt";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The order matters: unshare gives the child its own mount table, and making the mounts
        // private stops the tmpfs from spreading back to the parent's. Status 77 tells the parent
        // that the setup was not possible, as opposed to a failed check.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
            ::_exit(77);
        }
        // The child makes no test assertions, because their results would stay in its own copy of
        // the process and never reach the parent.
        tools::MessageSaver saver((mountPoint / "saved").string());
        // Starts with the saver's own problem, so the report still carries a reason if Ok() is
        // false and Save is never called.
        std::string why = saver.Problem();
        const bool ok =
            saver.Ok() && saver.Save(FileForm(body), platform::CurrentUserIdentity(), &why);
        // The report sits outside the mount, since the parent cannot see what the tmpfs holds.
        std::ofstream out(report);
        out << (ok ? "saved" : why) << "\n";
        for (const auto& e : fs::directory_iterator(mountPoint / "saved")) {
            out << e.path().filename().string() << "\n";
        }
        // Closed by hand because _exit runs no destructors, and buffered text would be lost.
        out.close();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const std::string text = ReadBytes(report);
    EXPECT_THAT(text, HasSubstr("cannot copy the body file " + body.string()));
    EXPECT_THAT(text, HasSubstr("No space left on device"));
    // The newline ties the match to the end of a listed name. As in the oversized case, the
    // message outlives the failure of its body.
    EXPECT_THAT(text, HasSubstr("000001-CMPEXAV2_PUT_BLACK_LIST.msg\n"));
    // Covers the staged and the final name alike, as both end in .body.
    EXPECT_THAT(text, testing::Not(HasSubstr(".body")));
}

// ---- the client's @FILE --------------------------------------------------------------

// Runs cmpexa-cmd with stdin from the file given; its exit status, or -1.
int RunClient(const std::vector<std::string>& args, const std::string& stdinPath,
              std::string* err) {
    const std::string errPath = testing_support::MakeTempFilePath();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, stdinPath.c_str(), O_RDONLY, 0);
    // There is no O_CREAT, so the file must already exist at errPath when the child opens it.
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_TRUNC, 0);
    std::vector<std::string> all = {testing_support::ProgramPath("cmpexa-cmd")};
    all.insert(all.end(), args.begin(), args.end());
    // The pointers refer into the strings of "all", which must not be changed or destroyed before
    // the spawn. The list ends with a null pointer, as argv requires.
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = -1;
    // posix_spawn returns an error number and does no PATH search, so argv[0] must be the
    // program's full path.
    const int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The early returns of -1 leave *err untouched.
    if (spawned != 0) return -1;
    // A generous bound: a client that blocks on a FIFO would hang for ever.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    int status = 0;
    // WNOHANG makes waitpid return 0 while the client still runs, so the loop polls about every 10
    // ms until it ends or the deadline passes. A killed client is waited for once more so that no
    // zombie remains.
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return -1;
        }
        ::usleep(10000);
    }
    *err = testing_support::ReadWholeFile(errPath);
    testing_support::RemoveFile(errPath);
    // A client ended by a signal has no exit status and also gives -1, which no real status (0 to
    // 255) can equal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ClientFiles, OnlyARegularFileOrStandardInputIsRead) {
    testing_support::ScratchDir scratch;
    const fs::path fifo = scratch.Path() / "fifo";
    // Nobody ever opens the writing end, so a plain blocking open for reading would wait for ever;
    // the client has to tell the file type without that.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path dir = scratch.Path() / "dir";
    fs::create_directory(dir);
    struct Case {
        std::string path;
        const char* says;
    };
    const Case cases[] = {
        {fifo.string(), "it is a FIFO, not a regular file"},
        {dir.string(), "it is a directory, not a regular file"},
        {"/dev/null", "it is a device, not a regular file"},
        {(scratch.Path() / "missing").string(), "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string err;
        // Standard input is /dev/null, so a client that read it by mistake would meet end of file
        // at once and not wait for a terminal.
        EXPECT_EQ(RunClient({"put-black-list", "@" + c.path, "x"}, "/dev/null", &err), 2);
        EXPECT_THAT(err, HasSubstr("cmpexa-cmd: cannot read @" + c.path + ": " + c.says));
    }
    std::string err;
    // The first @- would use up standard input and leave nothing for the second, so the pair is
    // refused with the same status 2.
    EXPECT_EQ(RunClient({"put-black-list", "@-", "@-"}, "/dev/null", &err), 2);
    EXPECT_THAT(err, HasSubstr("standard input (@-) can be read for one argument only"));
}

TEST(ClientFiles, StandardInputIsTheArgumentForAtDash) {
    testing_support::ScratchDir scratch;
    const fs::path input = scratch.Path() / "list.txt";
    WriteBytes(input, "10.0.0.1\n10.0.0.2\n");
    // Set up before the client starts, so that the pipe is there to connect to and the bytes sent
    // can be examined.
    testing_support::PipeRecorder recorder(L"Global\\PexaModuleCommandManager");
    ASSERT_TRUE(recorder.Ok());
    std::string err;
    ASSERT_EQ(RunClient({"put-black-list", "@-", "second"}, input.string(), &err), 0) << err;
    ASSERT_TRUE(recorder.WaitForConnections(1, 30s));
    std::vector<std::string> elements;
    ASSERT_TRUE(testing_support::SplitElements(recorder.Connections()[0].Bytes(), &elements));
    // The two arguments are the last of six elements, at indexes 4 and 5.
    ASSERT_EQ(elements.size(), 6u);
    // The length includes the terminating zero: two addresses of 8 characters and two newlines
    // make 18, plus 1 is 19. Likewise "second" is 6 plus 1. The final newline of the input is
    // kept, not trimmed.
    EXPECT_EQ(elements[4], std::string("10.0.0.1\n10.0.0.2\n", 19));
    EXPECT_EQ(elements[5], std::string("second", 7));
}

}  // namespace
