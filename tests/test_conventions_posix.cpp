// The Linux conventions other programs rely on, checked with raw system calls
// rather than the platform layer, so that a change on both ends at once (the
// client and our own servers) still fails here: the abstract SOCK_SEQPACKET
// name of each pipe, error 2 for a pipe nobody serves, the shared level word,
// the tick count, the thread id and the executable's name; and which objects
// at the level word's name the filter trusts.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "CmdAPI/libCmdAPIConsoleV2/cmdao2_OutputCmd.h"
#include "NIVRA/libCmdApiPexa/cmpexa_OutputCmd.h"
#include "libUtilSerialization/cp_CCmdProtocolV2.h"
#include "liblogclient/logcl_CLogLevelMap.h"
#include "liblogclient/logcl_command.h"
#include "pipe/CPipeClient.h"
#include "platform/handle.h"
#include "platform/level_word.h"
#include "platform/process.h"

namespace {

// The socket names as another program spells them: the UTF-8 bytes of the full
// pipe path, no trailing NUL.
const std::string kLogSocket = "\\\\.\\pipe\\Log_ServerNamePipe";
const std::string kPexaSocket = "\\\\.\\pipe\\Global\\PexaModuleCommandManager";
const std::string kConsoleSocket = "\\\\.\\pipe\\Corvane Quarle Command Handler Manager";

// A server written against the conventions alone: an abstract AF_UNIX
// SOCK_SEQPACKET socket bound to exactly the given bytes.
class RawServer {
  public:
    explicit RawServer(const std::string& name, bool listening = true)
        : m_fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0)) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (!m_fd.Valid() || name.size() > sizeof(addr.sun_path) - 1) return;
        std::memcpy(addr.sun_path + 1, name.data(), name.size());
        const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        timeval timeout{10, 0};
        ::setsockopt(Fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        m_ok = ::bind(Fd(), reinterpret_cast<const sockaddr*>(&addr), len) == 0 &&
               (!listening || ::listen(Fd(), 4) == 0);
        if (!m_ok) m_error = std::strerror(errno);
    }
    bool Ok() const { return m_ok; }
    const std::string& Error() const { return m_error; }

    // Accepts one connection and reads its messages until the client closes.
    bool ReadConnection(std::vector<std::string>* messages) {
        platform::UniqueHandle conn(::accept4(Fd(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn.Valid()) return false;
        timeval timeout{10, 0};
        ::setsockopt(static_cast<int>(conn.Get()), SOL_SOCKET, SO_RCVTIMEO, &timeout,
                     sizeof(timeout));
        std::vector<char> buffer(65536);
        for (;;) {
            const ssize_t n = ::recv(static_cast<int>(conn.Get()), buffer.data(), buffer.size(), 0);
            if (n == 0) return true;
            if (n < 0) return false;
            messages->emplace_back(buffer.data(), static_cast<std::size_t>(n));
        }
    }

  private:
    int Fd() const { return static_cast<int>(m_fd.Get()); }

    platform::UniqueHandle m_fd;
    bool m_ok = false;
    std::string m_error;
};

std::string Joined(const std::vector<std::string>& pieces) {
    std::string all;
    for (const std::string& p : pieces) all += p;
    return all;
}

TEST(PosixConventions, LogMessageGoesToTheAbstractSeqpacketNameOfItsFullPath) {
    RawServer server(kLogSocket);
    ASSERT_TRUE(server.Ok()) << server.Error();

    // 600 units and the zero unit: 1202 bytes, in seqpackets of 1024 and 178.
    const std::wstring text(600, L'x');
    ASSERT_TRUE(SendToLogServer(text.c_str()));
    std::vector<std::string> messages;
    ASSERT_TRUE(server.ReadConnection(&messages));
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].size(), 1024u);
    EXPECT_EQ(messages[1].size(), 178u);
    std::string expected;
    for (int i = 0; i < 600; ++i) expected += std::string("x\0", 2);
    expected += std::string("\0\0", 2);
    EXPECT_EQ(Joined(messages), expected);
}

TEST(PosixConventions, CommandSendersUseTheAbstractNamesOfTheirFullPaths) {
    struct Case {
        const std::string* socket;
        bool (*send)(CMsgSerializer&);
    };
    const Case cases[] = {{&kPexaSocket, cmpexa_OutputCommand},
                          {&kConsoleSocket, cmdao2_OutputCommand}};
    for (const Case& c : cases) {
        SCOPED_TRACE(*c.socket);
        RawServer server(*c.socket);
        ASSERT_TRUE(server.Ok()) << server.Error();
        CMsgSerializer message(L"CMPEXAV2_PUT_BLACK_LIST", kStorageMemory);
        message << std::string(2400, 'b').c_str();
        const std::string bytes(reinterpret_cast<const char*>(message.Data()), message.GetSize());
        ASSERT_TRUE(c.send(message));
        std::vector<std::string> messages;
        ASSERT_TRUE(server.ReadConnection(&messages));
        ASSERT_GE(messages.size(), 3u);
        for (const std::string& m : messages) EXPECT_LE(m.size(), 1024u);
        EXPECT_EQ(Joined(messages), bytes);
    }
}

// A name that differs only by a trailing NUL is another socket: nobody
// serves the client's name, and that is error 2.
TEST(PosixConventions, NameWithATrailingNulIsNotThePipe) {
    RawServer other(kLogSocket + std::string(1, '\0'));
    ASSERT_TRUE(other.Ok()) << other.Error();
    CPipeClient client;
    EXPECT_FALSE(client.Init(L"Log_ServerNamePipe"));
    EXPECT_EQ(platform::LastError(), 2u);
}

// A socket that has the name but does not listen refuses the connection,
// which reads as a pipe that does not exist.
TEST(PosixConventions, RefusedConnectionIsReportedAsError2) {
    RawServer bound(kLogSocket, /*listening=*/false);
    ASSERT_TRUE(bound.Ok()) << bound.Error();
    CPipeClient client;
    EXPECT_FALSE(client.Init(L"Log_ServerNamePipe"));
    EXPECT_EQ(platform::LastError(), 2u);
}

// The word another program stores in "/log_level_map_file" is the one the
// filter reads.
TEST(PosixConventions, FilterReadsTheWordOfTheSharedMemoryObject) {
    const CLogLevelMap& map = CLogLevelMap::Instance();  // creates the object if absent
    platform::UniqueHandle fd(::shm_open("/log_level_map_file", O_RDWR, 0));
    if (!fd.Valid() && errno == EACCES) GTEST_SKIP() << "the shared word belongs to another user";
    ASSERT_TRUE(fd.Valid()) << std::strerror(errno);
    void* p = ::mmap(nullptr, 4, PROT_READ | PROT_WRITE, MAP_SHARED, static_cast<int>(fd.Get()), 0);
    ASSERT_NE(p, MAP_FAILED);
    auto* word = static_cast<volatile std::uint32_t*>(p);
    const std::uint32_t saved = *word;

    *word = 0x00010004u;  // filter on, threshold 4: F, E and N pass
    const bool debug = map.IsEnabled('D');
    const bool error = map.IsEnabled('E');
    *word = 0;
    const bool debugWhenOff = map.IsEnabled('D');
    *word = saved;
    ::munmap(p, 4);

    EXPECT_FALSE(debug);
    EXPECT_TRUE(error);
    EXPECT_TRUE(debugWhenOff);
}

// ---- what may stand at the level word's name ----------------------------

constexpr const char* kWordPath = "/dev/shm/log_level_map_file";
constexpr const char* kElsewherePath = "/dev/shm/log_level_map_file.elsewhere";
constexpr std::uint32_t kHoldEverything = 0x0001FFFEu;  // filter on, threshold -2

// Writes a regular object at path: size bytes, the word that holds everything
// back at its start (as far as it fits), then the given mode.
bool MakeObject(const char* path, std::size_t size, mode_t mode) {
    ::unlink(path);
    platform::UniqueHandle fd(::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.Valid()) return false;
    const int raw = static_cast<int>(fd.Get());
    const std::uint32_t word = kHoldEverything;
    const std::size_t head = size < sizeof(word) ? size : sizeof(word);
    return ::write(raw, &word, head) == static_cast<ssize_t>(head) &&
           ::ftruncate(raw, static_cast<off_t>(size)) == 0 && ::fchmod(raw, mode) == 0;
}

// Moves the object that stands at the name aside for a test and puts it back.
// A death test's child runs the test again from its start: it leaves the
// name to the parent.
class AsideWordObject : public testing::Test {
  protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        if (!GTEST_FLAG_GET(internal_run_death_test).empty()) return;
        m_saved = std::string(kWordPath) + ".aside." + std::to_string(::getpid());
        m_moved = ::rename(kWordPath, m_saved.c_str()) == 0;
    }
    void TearDown() override {
        if (!GTEST_FLAG_GET(internal_run_death_test).empty()) return;
        ::unlink(kWordPath);
        ::rmdir(kWordPath);
        ::unlink(kElsewherePath);
        if (m_moved) ::rename(m_saved.c_str(), kWordPath);
    }

  private:
    std::string m_saved;
    bool m_moved = false;
};

struct ObjectCase {
    const char* what;
    // Puts the object at the name; false when this system cannot.
    bool (*make)();
    bool trusted;
};

const ObjectCase kObjectCases[] = {
    {"a regular 0644 object of this user (trusted)", [] { return MakeObject(kWordPath, 4, 0644); },
     true},
    {"a 0600 object of this user (trusted)", [] { return MakeObject(kWordPath, 8, 0600); }, true},
    {"a FIFO", [] { return ::mkfifo(kWordPath, 0644) == 0; }, false},
    {"a symlink to a trusted object",
     [] {
         return MakeObject(kElsewherePath, 4, 0644) && ::symlink(kElsewherePath, kWordPath) == 0;
     },
     false},
    {"a dangling symlink", [] { return ::symlink(kElsewherePath, kWordPath) == 0; }, false},
    {"a directory", [] { return ::mkdir(kWordPath, 0755) == 0; }, false},
    {"a 0666 object", [] { return MakeObject(kWordPath, 4, 0666); }, false},
    {"a group-writable 0664 object", [] { return MakeObject(kWordPath, 4, 0664); }, false},
    {"a 0-byte object", [] { return MakeObject(kWordPath, 0, 0644); }, false},
    {"a 2-byte object", [] { return MakeObject(kWordPath, 2, 0644); }, false},
    {"an object owned by another user",
     [] {
         // Made by root, then given to nobody; elsewhere this cannot be set up.
         constexpr uid_t kNobody = 65534;
         return ::geteuid() == 0 && MakeObject(kWordPath, 4, 0644) &&
                ::chown(kWordPath, kNobody, kNobody) == 0;
     },
     false},
};

// The child's first log-map setup, bounded: a hanging open ends in SIGALRM.
// 0 when every level from -1 to 300 passes (or, for a trusted object, when
// the word there holds every class back); otherwise what differed.
int FirstSetupAgainstObject(bool trusted) {
    ::alarm(10);
    const CLogLevelMap& map = CLogLevelMap::Instance();
    for (int level = -1; level <= 300; ++level) {
        const bool expected = trusted ? CLogLevelMap::Passes(level, kHoldEverything) : true;
        if (map.IsEnabled(level) != expected) return 1;
        if (CLogLevelMap::MayPass(level) != expected) return 2;
    }
    std::uint32_t word = 0;
    if (platform::ReadLevelWord(&word) != trusted) return 3;
    if (platform::WriteLevelWord(0) != trusted) return 4;
    return 0;
}

using LevelWordObject = AsideWordObject;

TEST_F(LevelWordObject, FilterUsesOnlyARegularWholeObjectOfRootOrThisUser) {
    for (const ObjectCase& c : kObjectCases) {
        SCOPED_TRACE(c.what);
        ::unlink(kWordPath);
        ::rmdir(kWordPath);
        ::unlink(kElsewherePath);
        if (!c.make()) {
            std::printf("[  SKIPPED ] cannot make %s here: %s\n", c.what, std::strerror(errno));
            continue;
        }
        struct stat before {};
        ASSERT_EQ(::lstat(kWordPath, &before), 0);
        EXPECT_EXIT(std::_Exit(FirstSetupAgainstObject(c.trusted)), testing::ExitedWithCode(0), "");
        // What stood there is left as it was (the child ran the set-up again,
        // so the same kind of object, not the same inode): not replaced by a
        // new object, not followed, not written.
        struct stat after {};
        ASSERT_EQ(::lstat(kWordPath, &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_size, before.st_size);
        for (const char* path : {kWordPath, kElsewherePath}) {
            struct stat st {};
            if (c.trusted || ::lstat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 4) {
                continue;
            }
            std::uint32_t word = 0;
            platform::UniqueHandle fd(::open(path, O_RDONLY | O_CLOEXEC));
            ASSERT_EQ(::read(static_cast<int>(fd.Get()), &word, sizeof(word)), 4) << path;
            EXPECT_EQ(word, kHoldEverything) << path << " was written";
        }
    }
}

TEST_F(LevelWordObject, MissingObjectIsCreatedWhole0644AndTrusted) {
    ::unlink(kWordPath);
    EXPECT_EXIT(
        std::_Exit(CLogLevelMap::Instance().IsEnabled('D') &&
                           platform::WriteLevelWord(kHoldEverything) && !CLogLevelMap::MayPass('D')
                       ? 0
                       : 1),
        testing::ExitedWithCode(0), "");
    struct stat st {};
    ASSERT_EQ(::lstat(kWordPath, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_size, 4);
    EXPECT_EQ(st.st_uid, ::geteuid());
}

std::uint32_t BootTimeMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                                      static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u);
}

TEST(PosixConventions, TickCountIsBootTimeInMilliseconds) {
    const std::uint32_t before = BootTimeMs();
    const std::uint32_t tick = platform::TickCount();
    const std::uint32_t after = BootTimeMs();
    // Differences in 32 bits, so that a wrap in between still compares.
    EXPECT_LE(tick - before, after - before);
}

TEST(PosixConventions, ThreadIdIsTheKernelThreadIdAndProcessIdIsGetpid) {
    EXPECT_EQ(platform::CurrentProcessId(), static_cast<std::uint32_t>(::getpid()));
    std::uint32_t reported = 0;
    std::uint32_t kernel = 0;
    std::thread([&] {
        reported = platform::CurrentThreadId();
        kernel = static_cast<std::uint32_t>(::syscall(SYS_gettid));
    }).join();
    EXPECT_EQ(reported, kernel);
    EXPECT_NE(reported, static_cast<std::uint32_t>(::getpid()));
}

TEST(PosixConventions, ExecutableNameIsTheBasenameOfProcSelfExe) {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    ASSERT_GT(n, 0);
    const std::string full(path, static_cast<std::size_t>(n));
    const std::string base = full.substr(full.rfind('/') + 1);
    wchar_t name[260];
    const std::size_t length = platform::ExecutableFileName(name, 260);
    EXPECT_EQ(std::wstring(name, length), std::wstring(base.begin(), base.end()));
}

}  // namespace
