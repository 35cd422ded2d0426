// The command send path beside the raw client, at 1 and 64 threads against a
// receiver that only drains (as many serving threads as clients): time per
// call and the voluntary context switches and system calls behind it. The
// library's sender (the message built, the pipe opened, its pieces written,
// the pipe closed; logging held back) runs in alternation with the raw
// client sending the same bytes in the same pieces.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "NIVRA/libCmdApiPexa/cmpexa_OutputCmd.h"
#include "libUtilSerialization/cp_CCmdProtocolV2.h"
#include "support/bench_process.h"
#include "support/paired.h"
#include "support/raw_pipe.h"

namespace {

const std::string kFirst(64, 'a');
const std::string kSecond(64, 'b');
constexpr int kCallsPerPhase = 64;

// A draining receiver with a small backlog and few serving threads, as a
// busy command manager or log server is: many connects meet a full backlog.
class SmallBacklogReceiver {
  public:
    SmallBacklogReceiver(const bench::PipeAddress& at, int backlog, int threads) {
        m_listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (::bind(m_listener, reinterpret_cast<const sockaddr*>(&at.addr), at.length) != 0 ||
            ::listen(m_listener, backlog) != 0) {
            return;
        }
        for (int i = 0; i < threads; ++i) m_threads.emplace_back([this] { Serve(); });
    }
    ~SmallBacklogReceiver() {
        ::shutdown(m_listener, SHUT_RDWR);
        for (std::thread& t : m_threads) t.join();
        ::close(m_listener);
    }
    SmallBacklogReceiver(const SmallBacklogReceiver&) = delete;
    SmallBacklogReceiver& operator=(const SmallBacklogReceiver&) = delete;

  private:
    void Serve() {
        char buffer[4096];
        for (;;) {
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
            }
            ::close(fd);
        }
    }
    int m_listener = -1;
    std::vector<std::thread> m_threads;
};

// The peers of one run: a draining receiver with as many serving threads as
// clients, or (fullBacklog) the small one.
struct Run {
    Run(int threads, bool fullBacklog) : levels(bench::kHoldEverything), address(bench::kPexaPipe) {
        if (fullBacklog) {
            small = std::make_unique<SmallBacklogReceiver>(address, kSmallBacklog, kSmallThreads);
        } else {
            command = std::make_unique<bench::DrainingReceiver>(bench::kPexaPipe, threads);
        }
        CMsgSerializer message(L"CMPEXAV2_PUT_BLACK_LIST", kStorageMemory);
        message << kFirst.c_str() << kSecond.c_str();
        bytes.assign(reinterpret_cast<const char*>(message.Data()), message.GetSize());
    }
    static constexpr int kSmallBacklog = 8;
    static constexpr int kSmallThreads = 4;
    bench::LevelWordFor levels;
    bench::PipeAddress address;
    std::unique_ptr<bench::DrainingReceiver> command;
    std::unique_ptr<SmallBacklogReceiver> small;
    std::string bytes;
};
std::unique_ptr<Run> g_run;

std::atomic<std::uint64_t> g_oursSwitches{0};
std::atomic<std::uint64_t> g_peerSwitches{0};

// Voluntary context switches of the calling thread so far.
std::uint64_t VoluntarySwitches() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return static_cast<std::uint64_t>(usage.ru_nvcsw);
}

bool Ours() {
    const std::uint64_t before = VoluntarySwitches();
    CMsgSerializer message(L"CMPEXAV2_PUT_BLACK_LIST", kStorageMemory);
    message << kFirst.c_str() << kSecond.c_str();
    const bool sent = cmpexa_OutputCommand(message);
    g_oursSwitches.fetch_add(VoluntarySwitches() - before, std::memory_order_relaxed);
    return sent;
}

bool Peer() {
    const std::uint64_t before = VoluntarySwitches();
    const bool sent = bench::RawSend(g_run->address, g_run->bytes);
    g_peerSwitches.fetch_add(VoluntarySwitches() - before, std::memory_order_relaxed);
    return sent;
}

void Paired(benchmark::State& state, bool fullBacklog) {
    if (state.thread_index() == 0) {
        g_run = std::make_unique<Run>(state.threads(), fullBacklog);
        g_oursSwitches = 0;
        g_peerSwitches = 0;
    }
    bench::RunPairedThreads(state, kCallsPerPhase, Ours, Peer);
    if (state.thread_index() == 0) {
        const double calls = static_cast<double>(state.iterations()) * kCallsPerPhase *
                             static_cast<double>(state.threads());
        state.counters["ours_vcsw"] = calls > 0 ? g_oursSwitches.load() / calls : 0;
        state.counters["peer_vcsw"] = calls > 0 ? g_peerSwitches.load() / calls : 0;
        g_run.reset();
    }
}

void BM_SendPathBesideRawClient(benchmark::State& state) {
    Paired(state, false);
}
BENCHMARK(BM_SendPathBesideRawClient)->Threads(1)->Threads(64)->UseRealTime();

// 64 clients against 4 serving threads behind a backlog of 8.
void BM_SendPathFullBacklog(benchmark::State& state) {
    Paired(state, true);
}
BENCHMARK(BM_SendPathFullBacklog)->Threads(64)->UseRealTime();

// One form alone, for tracing its system calls and switches (strace -f -c,
// /proc/PID/status) without the other's mixed in.
template <bool (*kCall)(), bool kFull>
void BM_SendPathAlone(benchmark::State& state) {
    if (state.thread_index() == 0) g_run = std::make_unique<Run>(state.threads(), kFull);
    for (auto _ : state) {
        if (!kCall()) state.SkipWithError("a call failed");
    }
    if (state.thread_index() == 0) g_run.reset();
}
BENCHMARK(BM_SendPathAlone<Ours, false>)
    ->Name("BM_SendPathAlone/library")
    ->Threads(64)
    ->UseRealTime();
BENCHMARK(BM_SendPathAlone<Peer, false>)->Name("BM_SendPathAlone/raw")->Threads(64)->UseRealTime();
BENCHMARK(BM_SendPathAlone<Ours, true>)
    ->Name("BM_SendPathAlone/library_full_backlog")
    ->Threads(64)
    ->UseRealTime();
BENCHMARK(BM_SendPathAlone<Peer, true>)
    ->Name("BM_SendPathAlone/raw_full_backlog")
    ->Threads(64)
    ->UseRealTime();

}  // namespace
