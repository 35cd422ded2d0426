/*
 * Starts a child program, polls until it listens or ends, and collects its exit status; two free
 * functions parse the kernel's socket table and a strace summary. PeerProcess turns on m_pid:
 * above 0 it names a child not yet reaped, and Start needs it to be otherwise. Stop sends its
 * signal and hands over to WaitExit, which polls through Reap. Nothing here locks, so one thread
 * at a time should use an object.
 */
#include "support/peer_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

#ifndef CMPEXA_LOG_SERVER
#define CMPEXA_LOG_SERVER "cmpexa-log-server"
#endif
#ifndef CMPEXA_CMD_MANAGER
#define CMPEXA_CMD_MANAGER "cmpexa-cmd-manager"
#endif
#ifndef CMPEXA_BENCH_RECEIVER
#define CMPEXA_BENCH_RECEIVER "cmpexa-bench-receiver"
#endif

namespace bench {

const char* const kLogServerProgram = CMPEXA_LOG_SERVER;
const char* const kCmdManagerProgram = CMPEXA_CMD_MANAGER;
const char* const kReceiverProgram = CMPEXA_BENCH_RECEIVER;

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPollEvery = std::chrono::milliseconds(2);
// /proc/net/unix marks a listening socket with this flag (__SO_ACCEPTCON).
constexpr const char* kListeningFlags = "00010000";

// The file actions of a child: standard input from /dev/null, output to files.
class FileActions {
  public:
    FileActions(const std::string& out, const std::string& err) {
        ::posix_spawn_file_actions_init(&m_actions);
        ::posix_spawn_file_actions_addopen(&m_actions, 0, "/dev/null", O_RDONLY, 0);
        Redirect(1, out);
        Redirect(2, err);
    }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&m_actions); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    const posix_spawn_file_actions_t* Get() const { return &m_actions; }

  private:
    // An empty name becomes /dev/null; a named file is created for the owner alone, or emptied if
    // it exists.
    void Redirect(int fd, const std::string& file) {
        const char* path = file.empty() ? "/dev/null" : file.c_str();
        ::posix_spawn_file_actions_addopen(&m_actions, fd, path, O_WRONLY | O_CREAT | O_TRUNC,
                                           0600);
    }
    posix_spawn_file_actions_t m_actions{};
};

}  // namespace

PeerProcess::~PeerProcess() {
    // Gives the child one second instead of the default five, so that leaving a scope does not
    // take long.
    if (m_pid > 0) Stop(1);
}

bool PeerProcess::Start(const std::vector<std::string>& argv, const std::string& stdoutFile,
                        const std::string& stderrFile) {
    // A second start would overwrite the pid of a child that still has to be reaped.
    if (m_pid > 0 || argv.empty()) return false;
    // posix_spawnp wants writable strings and a null pointer at the end. The copy owns those bytes
    // and must not be changed while pointers refers to them.
    std::vector<std::string> args = argv;
    std::vector<char*> pointers;
    for (std::string& a : args) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    const FileActions actions(stdoutFile, stderrFile);
    pid_t child = -1;
    if (::posix_spawnp(&child, pointers[0], actions.Get(), nullptr, pointers.data(), environ) !=
        0) {
        return false;
    }
    m_pid = child;
    return true;
}

bool PeerProcess::WaitListening(const std::string& pipeName, int seconds) {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
    while (m_pid > 0 && Clock::now() < deadline) {
        if (PipeListening(pipeName)) return true;
        int status = 0;
        // Notices a child that ended before it listened, so the wait need not run to the deadline.
        // The call also reaps it, and the pid is dropped because the system may give it to another
        // process.
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return false;
        }
        std::this_thread::sleep_for(kPollEvery);
    }
    return false;
}

// Polls without blocking, as waitpid has no time limit of its own. The deadline is tested after
// the try, so 0 seconds still gives one look. When time runs out m_pid is kept, which lets the
// caller signal the child and reap it later.
bool PeerProcess::Reap(int seconds, int* status) {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        const pid_t done = ::waitpid(m_pid, status, WNOHANG);
        if (done == m_pid || (done < 0 && errno != EINTR)) {
            m_pid = -1;
            return done > 0;
        }
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPollEvery);
    }
}

bool PeerProcess::WaitExit(int seconds) {
    if (m_pid <= 0) return false;
    int status = 0;
    if (!Reap(seconds, &status)) {
        ::kill(m_pid, SIGKILL);
        Reap(seconds, &status);
        return false;
    }
    // A child that dies of the SIGTERM itself has not exited in this sense, so Stop gives true
    // only for a program that handles the signal and exits with 0.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool PeerProcess::Stop(int seconds) {
    if (m_pid <= 0) return false;
    ::kill(m_pid, SIGTERM);
    return WaitExit(seconds);
}

bool PipeListening(const std::string& pipeName) {
    // The table shows the zero byte that starts an abstract address as @. The space in front ties
    // the match to the start of that column, so a longer name with the same ending does not match.
    const std::string path = " @\\\\.\\pipe\\" + pipeName;
    std::ifstream table("/proc/net/unix");
    std::string line;
    while (std::getline(table, line)) {
        // The length is tested first because the unsigned subtraction would wrap on a shorter
        // line.
        if (line.size() < path.size() ||
            line.compare(line.size() - path.size(), path.size(), path) != 0) {
            continue;
        }
        std::istringstream fields(line);
        std::string num, refCount, protocol, flags;
        fields >> num >> refCount >> protocol >> flags;
        // Accepted connections show the listener's address too but without this flag, so the
        // search goes on past them.
        if (flags == kListeningFlags) return true;
    }
    return false;
}

SystemCallCounts ReadStraceSummary(const std::string& file) {
    // Rows: % time, seconds, usecs/call, calls, [errors,] syscall.
    SystemCallCounts counts;
    std::ifstream summary(file);
    std::string line;
    while (std::getline(summary, line)) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string word; fields >> word;) f.push_back(word);
        // Drops the heading, whose first word is no number, and the dashed rules. A row such as
        // "60.00 0.000120 3 40 write" passes with its count in f[3]; an errors column comes after
        // that and moves only the name, which is why the name is taken from the back.
        if (f.size() < 5 || f[0].find_first_not_of("0123456789.") != std::string::npos) continue;
        double calls = 0;
        try {
            calls = std::stod(f[3]);
        } catch (...) {
            continue;
        }
        if (f.back() == "total") {
            counts.total = calls;
        } else {
            counts.calls.emplace_back(f.back(), calls);
        }
    }
    return counts;
}

}  // namespace bench
