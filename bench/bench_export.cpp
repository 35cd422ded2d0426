// One cmpexaApi_putBlackList with two 64-byte strings against a receiver that
// only drains, beside a raw client that connects, sends the same bytes in the
// same pieces and closes: the limit of the transport. Each form runs in
// alternation with the other in the same run. Logs filtered out at 1, 4, 16
// and 64 threads; then every level logged, beside a raw client making the
// same three connections, against a log receiver that drains and against the
// log server.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cmpexa_api.h"
#include "support/bench_process.h"
#include "support/export_capture.h"
#include "support/log_receiver.h"
#include "support/paired.h"
#include "support/raw_pipe.h"

namespace {

// At least this many serving threads on each pipe; as many as the clients
// when there are more.
constexpr int kReceiverThreads = 16;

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

// Calls of each form a thread makes in one phase of the paired run.
constexpr int kCallsPerPhase = 64;

std::vector<bench::CapturedConnection> g_filtered;

// The export call and the raw client making the same connection with the
// same pieces, phase by phase in alternation on every thread.
void BM_PutBlackListLogsFiltered(benchmark::State& state) {
    if (state.thread_index() == 0) {
        if (g_filtered.empty()) {
            g_filtered = bench::CapturePutBlackList(kFirst, kSecond, bench::kHoldEverything);
        }
        g_run = std::make_unique<Run>(bench::kHoldEverything, state.threads());
    }
    bench::RunPairedThreads(
        state, kCallsPerPhase,
        [] { return g_run->Ok() && cmpexaApi_putBlackList(kFirst.c_str(), kSecond.c_str()) == 1; },
        [] { return !g_filtered.empty() && bench::Replay(g_filtered); });
    if (state.thread_index() == 0) g_run.reset();
}
BENCHMARK(BM_PutBlackListLogsFiltered)
    ->Threads(1)
    ->Threads(4)
    ->Threads(16)
    ->Threads(64)
    ->UseRealTime();

void BM_PutBlackListEveryLevelLogged(benchmark::State& state, bench::LogReceiverKind kind) {
    const std::vector<bench::CapturedConnection> call =
        bench::CapturePutBlackList(kFirst, kSecond, bench::kPassEverything);
    bench::LevelWordFor levels(bench::kPassEverything);
    bench::DrainingReceiver command(bench::kPexaPipe, kReceiverThreads);
    const bench::LogPipeReceiver log(kind, kReceiverThreads);
    if (call.empty() || !levels.Ok() || !command.Ok() || !log.Ok()) {
        state.SkipWithError("no call to replay, no receivers, or no level word");
        return;
    }
    bench::RunPaired(
        state, [] { return cmpexaApi_putBlackList(kFirst.c_str(), kSecond.c_str()) == 1; },
        [&] { return bench::Replay(call); });
}
BENCHMARK_CAPTURE(BM_PutBlackListEveryLevelLogged, draining, bench::LogReceiverKind::kDraining)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_PutBlackListEveryLevelLogged, log_server, bench::LogReceiverKind::kLogServer)
    ->UseRealTime();

}  // namespace
