// The module over a whole process life: children forked while other threads
// are inside their first calls, calls racing exit() and calls from atexit
// handlers, and the SIGBUS handler beside a host's own chaining handler in
// either order. Each case runs in a fresh process, where nothing is set up yet.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cmpexa_api.h"
#include "libUtilSerialization/cp_CCmdProtocolV2.h"
#include "platform/file_mapping.h"
#include "platform/handle.h"
#include "platform/level_word.h"
#include "support/cmdmsg_bytes.h"
#include "support/msgread_files.h"
#include "support/spill_setting.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The sanitizers' allocator takes a lock of its own that fork does not hand
// over: a child forked while another thread allocates hangs inside the
// runtime, whatever the library does.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kAllocatorForkSafe = false;
#else
constexpr bool kAllocatorForkSafe = true;
#endif

// A hang limit for the children of one round, far above what they need.
constexpr auto kChildHangLimit = 30s;

void CallEveryExport() {
    cmpexaApi_purgeBlackList();
    cmpexaApi_putBlackList("host", "list");
    cmpexaApi_putTiBlackList("host", "list");
    cmpexaApi_requestCertRenew();
}

// Waits for child until end; kills it when it hangs. True when it exited 0.
bool FinishesCleanly(pid_t child, std::chrono::steady_clock::time_point end) {
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            std::fprintf(stderr, "child %d hangs\n", static_cast<int>(child));
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    std::fprintf(stderr, "child %d ended with status 0x%x\n", static_cast<int>(child), status);
    return false;
}

// The level word lets every line through, so that every first call goes all
// the way (level map, module name, ids, the log pipe); put back afterwards.
class LifecycleDeathTest : public testing::Test {
  protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        m_holder.Reset(platform::OpenOrCreateLevelSection());
        if (!platform::ReadLevelWord(&m_saved)) m_saved = 0;
        ASSERT_TRUE(platform::WriteLevelWord(0));
    }
    void TearDown() override { platform::WriteLevelWord(m_saved); }

    platform::UniqueHandle m_holder;
    std::uint32_t m_saved = 0;
};

// Threads make their first calls while the main thread forks again and
// again; every child then calls every export and must finish.
int ForkDuringFirstCalls() {
    constexpr int kThreads = 8;
    constexpr int kForks = 24;
    std::latch start(kThreads + 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&start] {
            start.arrive_and_wait();
            CallEveryExport();
        });
    }
    start.arrive_and_wait();
    std::vector<pid_t> children;
    for (int i = 0; i < kForks; ++i) {
        const pid_t child = ::fork();
        if (child == 0) {
            CallEveryExport();
            ::_exit(0);
        }
        if (child > 0) children.push_back(child);
    }
    for (std::thread& t : threads) t.join();
    int hung = 0;
    const auto end = std::chrono::steady_clock::now() + kChildHangLimit;
    for (const pid_t child : children) {
        if (!FinishesCleanly(child, end)) ++hung;
    }
    return children.size() == kForks && hung == 0 ? 0 : 1;
}

TEST_F(LifecycleDeathTest, ChildForkedDuringFirstCallsFinishesItsCalls) {
    if (!kAllocatorForkSafe) GTEST_SKIP() << "the sanitizer's allocator cannot be forked mid-call";
    constexpr int kRounds = 25;
    for (int round = 0; round < kRounds; ++round) {
        EXPECT_EXIT(std::_Exit(ForkDuringFirstCalls()), testing::ExitedWithCode(0), "")
            << "round " << round;
    }
}

// What a sanitizer or the runtime writes when an object is used after its end.
testing::Matcher<const std::string&> NoReport() {
    return testing::AllOf(testing::Not(testing::HasSubstr("Sanitizer")),
                          testing::Not(testing::HasSubstr("runtime error")),
                          testing::Not(testing::HasSubstr("pure virtual")));
}

// Threads keep calling while the main thread exits the process.
int ExitWhileCallsRun() {
    constexpr int kThreads = 8;
    std::latch running(kThreads + 1);
    for (int i = 0; i < kThreads; ++i) {
        std::thread([&running] {
            running.count_down();
            for (;;) CallEveryExport();
        }).detach();
    }
    running.arrive_and_wait();
    std::this_thread::sleep_for(2ms);
    std::exit(0);
}

TEST_F(LifecycleDeathTest, CallsRacingExitAreClean) {
    constexpr int kRounds = 30;
    for (int round = 0; round < kRounds; ++round) {
        EXPECT_EXIT(ExitWhileCallsRun(), testing::ExitedWithCode(0), NoReport())
            << "round " << round;
    }
}

void CallAtExit() {
    CallEveryExport();
}

// registerFirst: the handler is registered before anything is set up, so it
// runs after whatever the first calls made was destroyed (were anything).
int CallsFromAtexit(bool registerFirst) {
    if (registerFirst && std::atexit(CallAtExit) != 0) return 1;
    CallEveryExport();
    if (!registerFirst && std::atexit(CallAtExit) != 0) return 1;
    std::exit(0);
}

TEST_F(LifecycleDeathTest, CallsFromAtexitHandlersAreClean) {
    for (const bool registerFirst : {true, false}) {
        EXPECT_EXIT(CallsFromAtexit(registerFirst), testing::ExitedWithCode(0), NoReport())
            << (registerFirst ? "registered before the first call" : "registered after it");
    }
}

// ---- SIGBUS beside a host's handler ----------------------------------------

// A host's own chaining handler: it repairs faults in its own region (a
// mapping of a file it cut short itself) and passes every other on to the
// handler it found when it was installed.
struct HostHandler {
    static inline struct sigaction previous {};
    static inline std::atomic<int> ownFaults{0};
    static inline std::atomic<std::uintptr_t> regionBegin{0};
    static inline std::atomic<std::size_t> regionLength{0};

    static void OnSigbus(int signal, siginfo_t* info, void* context) {
        const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
        const std::uintptr_t begin = regionBegin.load();
        if (begin != 0 && address >= begin && address - begin < regionLength.load()) {
            ::mmap(reinterpret_cast<void*>(begin), regionLength.load(), PROT_READ,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
            ownFaults.fetch_add(1);
            return;
        }
        if ((previous.sa_flags & SA_SIGINFO) != 0) {
            previous.sa_sigaction(signal, info, context);
        } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
            previous.sa_handler(signal);
        } else {
            ::signal(signal, SIG_DFL);
            ::raise(signal);
        }
    }

    static bool Install() {
        struct sigaction action {};
        action.sa_sigaction = OnSigbus;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        return ::sigaction(SIGBUS, &action, &previous) == 0;
    }

    static bool IsCurrent() {
        struct sigaction current {};
        return ::sigaction(SIGBUS, nullptr, &current) == 0 &&
               (current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == OnSigbus;
    }

    // Makes the host's region and reads past its end: 0 when the host's
    // handler repaired it.
    static int FaultInOwnRegion() {
        const int fd = ::memfd_create("host-region", MFD_CLOEXEC);
        const std::size_t length = 2 * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(length)) != 0) return 30;
        void* p = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED || ::ftruncate(fd, 0) != 0) return 31;
        regionLength.store(length);
        regionBegin.store(reinterpret_cast<std::uintptr_t>(p));
        const int before = ownFaults.load();
        const volatile unsigned char* byte = static_cast<const unsigned char*>(p);
        const unsigned char read = byte[length - 1];
        ::close(fd);
        return read == 0 && ownFaults.load() == before + 1 ? 0 : 32;
    }
};

// A view of a small mapped file, kept by the library's guard while it lives.
struct GuardedFile {
    explicit GuardedFile(const fs::path& path) {
        msgread::WriteFile(path, std::string(8192, 'x'));
        file.Reset(platform::OpenExistingFile(path.wstring().c_str(), true));
        mapping.Reset(platform::CreateFileMappingReadWrite(file.Get(), kSize));
        view = platform::MapWholeView(mapping.Get(), kSize);
    }
    ~GuardedFile() { platform::UnmapWholeView(view, kSize); }
    GuardedFile(const GuardedFile&) = delete;
    GuardedFile& operator=(const GuardedFile&) = delete;

    static constexpr std::int64_t kSize = 8192;
    platform::UniqueHandle file;
    platform::UniqueHandle mapping;
    void* view = nullptr;
};

// A body of 50 MiB is mapped by the reading side and cut short under it:
// the rest of the message reads as malformed.
int TruncatedBodyReadsAsMalformed(const fs::path& folder) {
    const fs::path body = msgread::SpillName(folder);
    msgread::WriteSparse(body, {{0, testing_support::BuildMessage(L"BIG", L"BIG_ID", 0, {"h"})}},
                         52428800);
    CMsgSerializer reader(nullptr, kStorageMemory);
    msgread::LoadFrom(reader, msgread::PipeForm(L"CMD", L"ID", body.wstring()), msgread::OwnUser());
    if (reader.m_strCmdName != L"BIG") return 20;
    if (::truncate(body.c_str(), 0) != 0) return 21;
    const int code = msgread::ThrownCode([&] {
        for (int i = 0; i < 20000000; ++i) {
            unsigned char* payload = nullptr;
            static_cast<CIPCMsgBuffer&>(reader) >> payload;
        }
    });
    return code == kBufferOutOfRange ? 0 : 22;
}

enum class HostOrder { kBeforeFirstView, kAfterAView };

// The host installs its handler before the library's first view or after
// it; then a later view, a truncated body and a fault of the host's own.
int SurvivesBesideHost(HostOrder order) {
    testing_support::ScratchDir dir;
    if (order == HostOrder::kBeforeFirstView && !HostHandler::Install()) return 1;
    {
        GuardedFile first(dir.Path() / "first");
        if (first.view == nullptr) return 2;
        if (order == HostOrder::kAfterAView && !HostHandler::Install()) return 3;
    }
    GuardedFile later(dir.Path() / "later");
    if (later.view == nullptr) return 4;
    // The library never installs itself again over the host's handler.
    if (order == HostOrder::kAfterAView && !HostHandler::IsCurrent()) return 5;
    if (const int rc = TruncatedBodyReadsAsMalformed(dir.Path())) return rc;
    return HostHandler::FaultInOwnRegion();
}

// A fault that neither handler owns, read through a plain mapping cut short.
[[noreturn]] void UnownedFault(HostOrder order, bool hostTwice) {
    testing_support::ScratchDir dir;
    if ((order == HostOrder::kBeforeFirstView || hostTwice) && !HostHandler::Install()) {
        std::_Exit(1);
    }
    GuardedFile first(dir.Path() / "first");
    if (order == HostOrder::kAfterAView || hostTwice) HostHandler::Install();
    GuardedFile later(dir.Path() / "later");
    const int fd = ::memfd_create("nobody", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, 4096) != 0) std::_Exit(2);
    void* p = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED || ::ftruncate(fd, 0) != 0) std::_Exit(3);
    const volatile unsigned char* byte = static_cast<const unsigned char*>(p);
    std::_Exit(byte[0] == 0 ? 4 : 5);  // never gets here: the read kills the process
}

// Killed by the fault itself (SIGBUS), or by a sanitizer's report of it: never
// a loop of the two handlers until the stack runs out.
bool DiedOfTheFault(int status) {
    if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGBUS || WTERMSIG(status) == SIGABRT;
    return WIFEXITED(status) && WEXITSTATUS(status) > 5;
}

testing::Matcher<const std::string&> NoStackOverflow() {
    return testing::Not(testing::HasSubstr("stack-overflow"));
}

TEST(LifecycleSigbusDeathTest, HostHandlerInEitherOrder) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* why;
        HostOrder order;
    };
    for (const Case& c : {Case{"host before the first view", HostOrder::kBeforeFirstView},
                          Case{"host after a view", HostOrder::kAfterAView}}) {
        EXPECT_EXIT(std::_Exit(SurvivesBesideHost(c.order)), testing::ExitedWithCode(0), "")
            << c.why;
        EXPECT_EXIT(UnownedFault(c.order, false), DiedOfTheFault, NoStackOverflow()) << c.why;
    }
    // The host installs before and after the library: its "previous" is then
    // the library's handler, and the library's is the host's.
    EXPECT_EXIT(UnownedFault(HostOrder::kBeforeFirstView, true), DiedOfTheFault, NoStackOverflow())
        << "host before and after";
}

}  // namespace
