// A peer program run beside a benchmark: started with its output sent to
// files (or thrown away), waited for until it listens on its pipe, stopped
// with SIGTERM (SIGKILL when it does not go), and never left behind.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

// The built peer programs (their names, looked up on PATH, when the build
// does not say where they are).
extern const char* const kLogServerProgram;
extern const char* const kCmdManagerProgram;
extern const char* const kReceiverProgram;

class PeerProcess {
  public:
    PeerProcess() = default;
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // Starts argv (argv[0] looked up on PATH when it has no slash); its
    // standard output and error go to the files named (empty: /dev/null).
    bool Start(const std::vector<std::string>& argv, const std::string& stdoutFile = {},
               const std::string& stderrFile = {});
    // Waits until some socket listens on pipe name (the abstract address),
    // or the process ended, or seconds passed.
    bool WaitListening(const std::string& pipeName, int seconds);
    // Waits for the process to end by itself; false when it did not within
    // seconds (it is then killed) or exited with another status than 0.
    bool WaitExit(int seconds);
    // SIGTERM, then SIGKILL after seconds; true when it exited with 0.
    bool Stop(int seconds = 5);
    bool Running() const { return m_pid > 0; }

  private:
    bool Reap(int seconds, int* status);

    pid_t m_pid = -1;
};

// Whether some socket listens on pipe name in this network namespace.
bool PipeListening(const std::string& pipeName);

// The counts that `strace -f -c -o FILE` wrote: system call -> calls, and the
// total under "total". Empty when the file cannot be read.
struct SystemCallCounts {
    std::vector<std::pair<std::string, double>> calls;
    double total = 0;
};
SystemCallCounts ReadStraceSummary(const std::string& file);

}  // namespace bench
