/*
 * Starts programs with posix_spawn and hands each back as an object that owns the process and its
 * two capture files. Start creates the files, points the child's output descriptors at them and
 * passes on the pid and the paths, by which the base class reads the output. Wait and Terminate
 * both reap through waitpid and end in Record; its m_exited flag keeps a reaped pid from being
 * signalled or waited for again.
 */
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/child_process.h"

extern char** environ;

namespace testing_support {
namespace {

class PosixChild final : public ChildProcess {
  public:
    PosixChild(pid_t pid, std::string out, std::string err) : m_pid(pid) {
        m_stdoutPath = std::move(out);
        m_stderrPath = std::move(err);
    }
    ~PosixChild() override {
        // Comes first so that the child is dead and reaped before its capture files go.
        Terminate();
        RemoveFile(m_stdoutPath);
        RemoveFile(m_stderrPath);
    }

    bool Wait(std::chrono::milliseconds timeout, int* exitCode) override {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (Reap()) {
                if (exitCode != nullptr) *exitCode = m_exitCode;
                return true;
            }
            // Checked after the reap, so a zero timeout still polls once.
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    bool RequestStop() override {
        if (!m_exited) ::kill(m_pid, SIGTERM);
        // True means that the platform has such a request, even when the child had already exited.
        return true;
    }

    bool Hangup() override { return !m_exited && ::kill(m_pid, SIGHUP) == 0; }

    void Terminate() override {
        // After the reap the system may give the pid to another process, which the SIGKILL would
        // then hit.
        if (m_exited) return;
        ::kill(m_pid, SIGKILL);
        int status = 0;
        // A signal handled in this process can interrupt the wait; without the retry the child
        // would stay unreaped.
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        Record(status);
    }

  private:
    // True once the child has exited (reaped now or before).
    bool Reap() {
        if (m_exited) return true;
        int status = 0;
        const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) Record(status);
        return m_exited;
    }

    void Record(int status) {
        m_exited = true;
        // An exit with status 3 gives 3; a death by SIGKILL (9) gives 137.
        m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    pid_t m_pid;
    bool m_exited = false;
    int m_exitCode = -1;
};

}  // namespace

std::string BinDir() {
    const char* dir = std::getenv("CMPEXA_BIN_DIR");
    return dir != nullptr ? dir : "";
}

std::string ProgramPath(const std::string& program) {
    return BinDir() + "/" + program;
}

std::string MakeTempFilePath() {
    const char* tmp = std::getenv("TMPDIR");
    std::string path =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/cmpexa-test-XXXXXX";
    // Replaces the X's in place, so it needs the string's own writable buffer.
    const int fd = ::mkstemp(path.data());
    if (fd < 0) return {};
    ::close(fd);
    return path;
}

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::string& program,
                                                  const std::vector<std::string>& args,
                                                  std::string* error) {
    const std::string path = ProgramPath(program);
    const std::string out = MakeTempFilePath();
    const std::string err = MakeTempFilePath();
    if (BinDir().empty() || out.empty() || err.empty()) {
        *error = "CMPEXA_BIN_DIR unset or no temporary file";
        return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // No O_CREAT is needed: MakeTempFilePath has already created both files.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_TRUNC, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_TRUNC, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A child inherits the caller's signal mask. The empty one makes sure that a SIGTERM blocked
    // here still reaches it through RequestStop.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    // The pointers borrow from path and args, which outlive the spawn call.
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // Returns the error number itself, hence strerror(rc) below and not errno.
    const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        *error = "cannot start " + path + ": " + std::strerror(rc);
        RemoveFile(out);
        RemoveFile(err);
        return nullptr;
    }
    return std::make_unique<PosixChild>(pid, out, err);
}

}  // namespace testing_support
