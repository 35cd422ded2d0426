// One cmpexaApi_putBlackList with two 64-byte strings against a receiver that
// only drains, beside a raw client that connects, sends the same bytes in the
// same pieces and closes: the limit of the transport. Logs filtered out at 1,
// 4 and 16 threads; then every level logged, to a log receiver that drains.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmpexa_api.h"
#include "support/bench_process.h"
#include "support/raw_pipe.h"

namespace {

constexpr int kReceiverThreads = 16;

const std::string kFirst(64, 'a');
const std::string kSecond(64, 'b');

// The peers and the level word of one run, made by thread 0 before the timed
// loop and dropped after it (the benchmark's threads meet at both points).
struct Run {
    explicit Run(std::uint32_t word)
        : levels(word),
          command(bench::kPexaPipe, kReceiverThreads),
          log(bench::kLogPipe, kReceiverThreads) {}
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

void ExportCalls(benchmark::State& state, std::uint32_t word) {
    if (state.thread_index() == 0) g_run = std::make_unique<Run>(word);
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

void BM_PutBlackListLogsFiltered(benchmark::State& state) {
    ExportCalls(state, bench::kHoldEverything);
}

void BM_PutBlackListEveryLevelLogged(benchmark::State& state) {
    ExportCalls(state, bench::kPassEverything);
}

// The pieces one export call sends, as the receiver got them.
std::vector<std::string> OneCallsPieces() {
    Run run(bench::kHoldEverything);
    if (!run.Ok() || cmpexaApi_putBlackList(kFirst.c_str(), kSecond.c_str()) != 1) return {};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        std::vector<std::string> pieces = run.command.FirstPieces();
        if (!pieces.empty()) return pieces;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return {};
}

std::vector<std::string> g_pieces;

// The same bytes in the same pieces, on a connection of its own each call.
void BM_RawClient(benchmark::State& state) {
    if (state.thread_index() == 0) {
        if (g_pieces.empty()) g_pieces = OneCallsPieces();
        g_run = std::make_unique<Run>(bench::kHoldEverything);
    }
    const bench::PipeAddress to(bench::kPexaPipe);
    std::uint64_t failed = 0;
    for (auto _ : state) {
        if (g_pieces.empty() || !g_run->Ok()) {
            state.SkipWithError("no message to replay or no receiver");
            break;
        }
        if (!bench::RawSendPieces(to, g_pieces)) ++failed;
    }
    Count(state, failed);
    state.counters["message_bytes"] = benchmark::Counter(
        static_cast<double>(bench::Joined(g_pieces).size()), benchmark::Counter::kAvgThreads);
    if (state.thread_index() == 0) g_run.reset();
}
// Each figure right beside its peer, so that both see the same machine.
BENCHMARK(BM_PutBlackListLogsFiltered)->Threads(1)->UseRealTime();
BENCHMARK(BM_RawClient)->Threads(1)->UseRealTime();
BENCHMARK(BM_PutBlackListEveryLevelLogged)->UseRealTime();
BENCHMARK(BM_PutBlackListLogsFiltered)->Threads(4)->UseRealTime();
BENCHMARK(BM_RawClient)->Threads(4)->UseRealTime();
BENCHMARK(BM_PutBlackListLogsFiltered)->Threads(16)->UseRealTime();
BENCHMARK(BM_RawClient)->Threads(16)->UseRealTime();

}  // namespace
