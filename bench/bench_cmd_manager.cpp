// cmpexa-cmd-manager given one message whose 100 MiB element lies in a body
// file: the whole process of the built tool (start, decode, print the line to
// a file, delete the body file, exit), with its peak resident memory, beside
// read() of the same file and write() of its bytes to a file in the same
// folder, then unlink. Two bodies: all 'a' (nothing to escape) and an IP list
// ("10.123.45.67\n" lines, a line end to escape every 13 bytes or so). Peak
// memory is given above that of the tool started and stopped idle.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cmpexa_api.h"
#include "support/bench_process.h"
#include "support/raw_pipe.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kElementBytes = std::size_t{100} << 20;
// A body the library alone would copy whole (below its 50 MiB), for the
// manager's peak memory.
constexpr std::size_t kSmallerElementBytes = std::size_t{40} << 20;
constexpr std::size_t kReadChunk = std::size_t{1} << 20;

#ifndef CMPEXA_CMD_MANAGER
#define CMPEXA_CMD_MANAGER "cmpexa-cmd-manager"
#endif

// One spilled message, made once by the library itself: the pieces that name
// the body file, the body file's path, and a master copy of its bytes.
// The bodies: kind 0 is all 'a', 1 IP-list lines, 2 IP-list lines of the
// smaller size.
std::size_t ElementBytes(int kind) {
    return kind == 2 ? kSmallerElementBytes : kElementBytes;
}

// The first argument's text.
std::string ElementText(int kind) {
    const std::size_t size = ElementBytes(kind);
    if (kind == 0) return std::string(size, 'a');
    std::string text;
    text.reserve(size + 32);
    for (std::uint32_t i = 0; text.size() < size; ++i) {
        text += "10." + std::to_string(i >> 16 & 0xFF) + "." + std::to_string(i >> 8 & 0xFF) + "." +
                std::to_string(i & 0xFF) + "\n";
    }
    text.resize(size);
    return text;
}

class SpilledMessage {
  public:
    // A folder of its own each: ScratchFolder empties its path when made.
    explicit SpilledMessage(int kind) : m_root("cmd-manager-" + std::to_string(kind)) {
        const std::string temp = m_root.Path() + "/temp";
        ::mkdir(temp.c_str(), 0700);
        ::setenv("CMPEXA_LOCAL_PATH", (m_root.Path() + "/").c_str(), 1);
        m_master = m_root.Path() + "/master.bin";
        bench::LevelWordFor levels(bench::kHoldEverything);
        bench::DrainingReceiver receiver(bench::kPexaPipe, 1);
        const std::string first = ElementText(kind);
        if (!receiver.Ok() || cmpexaApi_putBlackList(first.c_str(), "second") != 1) return;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (m_pieces.empty() && Clock::now() < deadline) {
            m_pieces = receiver.FirstPieces();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::error_code ec;
        for (const fs::directory_entry& entry : fs::directory_iterator(temp, ec)) {
            m_body = entry.path().string();
        }
        if (m_body.empty()) return;
        fs::rename(m_body, m_master, ec);
        m_ok = !ec && !m_pieces.empty();
    }
    bool Ok() const { return m_ok; }
    const std::vector<std::string>& Pieces() const { return m_pieces; }
    const std::string& Body() const { return m_body; }
    const std::string& Folder() const { return m_root.Path(); }

    // Puts a fresh body file where the message says it is, owned by this
    // user with the sender's mode.
    bool PlaceBody() const {
        std::error_code ec;
        fs::copy_file(m_master, m_body, fs::copy_options::overwrite_existing, ec);
        return !ec && ::chmod(m_body.c_str(), 0600) == 0;
    }

  private:
    bench::ScratchFolder m_root;
    std::vector<std::string> m_pieces;
    std::string m_master;
    std::string m_body;
    bool m_ok = false;
};

const SpilledMessage& Message(int kind) {
    if (kind == 0) {
        static const SpilledMessage s_plain(0);
        return s_plain;
    }
    if (kind == 2) {
        static const SpilledMessage s_smaller(2);
        return s_smaller;
    }
    static const SpilledMessage s_ipList(1);
    return s_ipList;
}

struct ToolRun {
    bool ok = false;
    double seconds = 0;
    double peakMiB = 0;
};

// The peak resident memory of a running process since its exec (VmHWM), in
// MiB; 0 once it is gone. (ru_maxrss cannot tell: a child spawned from this
// large process starts its count from this process's own peak.)
double PeakMiBOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

// Waits for child, sampling its peak memory every millisecond meanwhile (the
// peak only grows, so the last sample before it exits is the peak but for
// the last millisecond).
pid_t WaitSampling(pid_t child, int* status, double* peakMiB) {
    *peakMiB = 0;
    for (;;) {
        const pid_t done = ::waitpid(child, status, WNOHANG);
        if (done != 0) return done;
        *peakMiB = std::max(*peakMiB, PeakMiBOf(child));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Starts the tool, hands it the message as soon as it listens, waits for it.
ToolRun RunTool(const SpilledMessage& message, const std::string& out) {
    ToolRun run;
    std::vector<std::string> args = {CMPEXA_CMD_MANAGER,
                                     "--pipe",
                                     "pexa",
                                     "--instances",
                                     "1",
                                     "--max-messages",
                                     "1",
                                     "--out",
                                     out};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const Clock::time_point start = Clock::now();
    pid_t child = -1;
    if (::posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return run;
    const bench::PipeAddress to(bench::kPexaPipe);
    bool sent = false;
    const Clock::time_point deadline = start + std::chrono::seconds(10);
    while (!sent && Clock::now() < deadline) {
        sent = bench::RawSendPieces(to, message.Pieces());
        if (!sent) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (!sent) ::kill(child, SIGKILL);
    int status = 0;
    const pid_t waited = WaitSampling(child, &status, &run.peakMiB);
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.ok = sent && waited == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

// The peak resident memory of the tool started and stopped with no message.
double IdlePeakMiB() {
    static const double s_idle = [] {
        std::vector<std::string> args = {CMPEXA_CMD_MANAGER, "--pipe", "pexa", "--instances", "1"};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t child = -1;
        if (::posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return 0.0;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const double peak = PeakMiBOf(child);
        ::kill(child, SIGTERM);
        int status = 0;
        ::waitpid(child, &status, 0);
        return peak;
    }();
    return s_idle;
}

void BM_CmdManagerDecodesBodyFile(benchmark::State& state, int kind) {
    const SpilledMessage& message = Message(kind);
    if (!message.Ok()) {
        state.SkipWithError("could not make a spilled message");
        return;
    }
    const std::string out = message.Folder() + "/lines.jsonl";
    double worstPeak = 0;
    for (auto _ : state) {
        std::error_code ignored;
        fs::remove(out, ignored);
        if (!message.PlaceBody()) {
            state.SkipWithError("cannot place the body file");
            break;
        }
        const ToolRun run = RunTool(message, out);
        if (!run.ok || fs::exists(message.Body())) {
            state.SkipWithError("the tool failed or left the body file");
            break;
        }
        state.SetIterationTime(run.seconds);
        worstPeak = std::max(worstPeak, run.peakMiB);
    }
    std::error_code ignored;
    fs::remove(out, ignored);
    state.counters["rss_peak_MiB"] = worstPeak;
    state.counters["rss_above_idle_MiB"] = worstPeak - IdlePeakMiB();
    state.counters["element_MiB"] = static_cast<double>(ElementBytes(kind)) / bench::kMiB;
}
BENCHMARK_CAPTURE(BM_CmdManagerDecodesBodyFile, all_a, 0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_CmdManagerDecodesBodyFile, ip_list, 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_CmdManagerDecodesBodyFile, ip_list_40MiB, 2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseManualTime();

void BM_ReadWriteUnlink(benchmark::State& state, int kind) {
    const SpilledMessage& message = Message(kind);
    if (!message.Ok()) {
        state.SkipWithError("could not make a spilled message");
        return;
    }
    const std::string out = message.Folder() + "/peer.out";
    std::vector<char> chunk(kReadChunk);
    for (auto _ : state) {
        state.PauseTiming();
        std::error_code ignored;
        fs::remove(out, ignored);
        const bool placed = message.PlaceBody();
        state.ResumeTiming();
        const int in = ::open(message.Body().c_str(), O_RDONLY | O_CLOEXEC);
        const int to = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::uint64_t copied = 0;
        for (;;) {
            const ssize_t n = ::read(in, chunk.data(), chunk.size());
            if (n <= 0 || ::write(to, chunk.data(), static_cast<std::size_t>(n)) != n) break;
            copied += static_cast<std::uint64_t>(n);
        }
        if (in >= 0) ::close(in);
        if (to >= 0) ::close(to);
        ::unlink(message.Body().c_str());
        if (!placed || copied < ElementBytes(kind)) {
            state.SkipWithError("cannot read the body file");
            break;
        }
    }
    std::error_code ignored;
    fs::remove(out, ignored);
}
BENCHMARK_CAPTURE(BM_ReadWriteUnlink, all_a, 0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ReadWriteUnlink, ip_list, 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace
