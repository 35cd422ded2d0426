// One cmpexaApi_putBlackList with two 64-byte strings against a receiver that
// only drains, beside a raw client that connects, sends the same bytes in the
// same pieces and closes: the limit of the transport. Logs filtered out at 1,
// 4, 16 and 64 threads; then every level logged, call for call in
// alternation with a raw client making the same three connections, against
// a log receiver that drains and against the log server.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cmpexa_api.h"
#include "support/bench_process.h"
#include "support/export_capture.h"
#include "support/paired.h"
#include "support/peer_process.h"
#include "support/raw_pipe.h"

namespace {

// At least this many serving threads on each pipe; as many as the clients
// when there are more.
constexpr int kReceiverThreads = 16;
constexpr int kStartSeconds = 10;

#ifndef CMPEXA_LOG_SERVER
#define CMPEXA_LOG_SERVER "cmpexa-log-server"
#endif

const std::string kFirst(64, 'a');
const std::string kSecond(64, 'b');

// The peers and the level word of one run, made by thread 0 before the timed
// loop and dropped after it (the benchmark's threads meet at both points).
struct Run {
    Run(std::uint32_t word, int threads)
        : levels(word),
          command(bench::kPexaPipe, std::max(threads, kReceiverThreads)),
          log(bench::kLogPipe, std::max(threads, kReceiverThreads)) {}
    bool Ok() const { return levels.Ok() && command.Ok() && log.Ok(); }
    bench::LevelWordFor levels;
    bench::DrainingReceiver command;
    bench::DrainingReceiver log;
};
std::unique_ptr<Run> g_run;

void Count(benchmark::State& state, std::uint64_t failed) {
    state.counters["calls_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["failed"] = benchmark::Counter(static_cast<double>(failed));
    if (failed != 0) state.SkipWithError("a call failed");
}

void BM_PutBlackListLogsFiltered(benchmark::State& state) {
    if (state.thread_index() == 0) {
        g_run = std::make_unique<Run>(bench::kHoldEverything, state.threads());
    }
    std::uint64_t failed = 0;
    for (auto _ : state) {
        if (!g_run->Ok()) {
            state.SkipWithError("cannot own the pipes or set the level word");
            break;
        }
        if (cmpexaApi_putBlackList(kFirst.c_str(), kSecond.c_str()) != 1) ++failed;
    }
    Count(state, failed);
    if (state.thread_index() == 0) g_run.reset();
}

std::vector<bench::CapturedConnection> g_filtered;

// The same bytes in the same pieces, on a connection of its own each call.
void BM_RawClient(benchmark::State& state) {
    if (state.thread_index() == 0) {
        if (g_filtered.empty()) {
            g_filtered = bench::CapturePutBlackList(kFirst, kSecond, bench::kHoldEverything);
        }
        g_run = std::make_unique<Run>(bench::kHoldEverything, state.threads());
    }
    std::uint64_t failed = 0;
    for (auto _ : state) {
        if (g_filtered.empty() || !g_run->Ok()) {
            state.SkipWithError("no message to replay or no receiver");
            break;
        }
        if (!bench::Replay(g_filtered)) ++failed;
    }
    Count(state, failed);
    if (state.thread_index() == 0) g_run.reset();
}
// Each figure right beside its peer, so that both see the same machine.
BENCHMARK(BM_PutBlackListLogsFiltered)->Threads(1)->UseRealTime();
BENCHMARK(BM_RawClient)->Threads(1)->UseRealTime();
BENCHMARK(BM_PutBlackListLogsFiltered)->Threads(4)->UseRealTime();
BENCHMARK(BM_RawClient)->Threads(4)->UseRealTime();
BENCHMARK(BM_PutBlackListLogsFiltered)->Threads(16)->UseRealTime();
BENCHMARK(BM_RawClient)->Threads(16)->UseRealTime();
BENCHMARK(BM_PutBlackListLogsFiltered)->Threads(64)->UseRealTime();
BENCHMARK(BM_RawClient)->Threads(64)->UseRealTime();

// Who takes the log lines of the every-level calls.
enum class LogReceiver { kDraining, kLogServer };

void BM_PutBlackListEveryLevelLogged(benchmark::State& state, LogReceiver kind) {
    const std::vector<bench::CapturedConnection> call =
        bench::CapturePutBlackList(kFirst, kSecond, bench::kPassEverything);
    bench::LevelWordFor levels(bench::kPassEverything);
    bench::DrainingReceiver command(bench::kPexaPipe, kReceiverThreads);
    std::unique_ptr<bench::DrainingReceiver> log;
    bench::PeerProcess server;
    bool ready = false;
    if (kind == LogReceiver::kDraining) {
        log = std::make_unique<bench::DrainingReceiver>(bench::kLogPipe, kReceiverThreads);
        ready = log->Ok();
    } else {
        ready = server.Start({CMPEXA_LOG_SERVER, "--out", "/dev/null"}) &&
                server.WaitListening(bench::kLogPipe, kStartSeconds);
    }
    if (call.empty() || !levels.Ok() || !command.Ok() || !ready) {
        state.SkipWithError("no call to replay, no receivers, or no level word");
        return;
    }
    bench::RunPaired(
        state, [] { return cmpexaApi_putBlackList(kFirst.c_str(), kSecond.c_str()) == 1; },
        [&] { return bench::Replay(call); });
}
BENCHMARK_CAPTURE(BM_PutBlackListEveryLevelLogged, draining, LogReceiver::kDraining)->UseRealTime();
BENCHMARK_CAPTURE(BM_PutBlackListEveryLevelLogged, log_server, LogReceiver::kLogServer)
    ->UseRealTime();

}  // namespace
