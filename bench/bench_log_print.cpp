// The log call, each form beside its peer in the same run:
//   held back by the level word: a bare relaxed load of a 32-bit word, and a
//     common library's disabled call (spdlog, header-only, a debug line below
//     the logger's level);
//   delivered to a receiver that only drains, and to the log server: a raw
//     client that connects, sends the same bytes in the same pieces and
//     closes, call for call in alternation with the library's.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "liblogclient/logcl_CLogLevelMap.h"
#include "liblogclient/logcl_LogPrint.h"
#include "platform/handle.h"
#include "platform/level_word.h"
#include "support/bench_process.h"
#include "support/log_capture.h"
#include "support/log_receiver.h"
#include "support/paired.h"
#include "support/raw_pipe.h"

#if CMPEXA_BENCH_SPDLOG
#include <spdlog/spdlog.h>
#endif

namespace {

// Filter on, threshold 8: class D (rank 9) is held back.
constexpr std::uint32_t kDebugHeldBack = 0x00010008u;
constexpr int kReceiverThreads = 4;

// Sets the word for one benchmark and puts the machine's word back after it.
class HeldBackDebug {
  public:
    HeldBackDebug() : m_holder(platform::OpenOrCreateLevelSection()), m_word(kDebugHeldBack) {
        m_ok = m_word.Ok() && !CLogLevelMap::Instance().IsEnabled(kLogDebug) &&
               !LogPrint(kLogDebug, CMPEXA_WFILE, __LINE__, L"held back");
    }
    bool Ok() const { return m_ok; }

  private:
    platform::UniqueHandle m_holder;
    bench::LevelWordFor m_word;
    bool m_ok = false;
};

void BM_FilteredLogPrint(benchmark::State& state) {
    HeldBackDebug word;
    if (!word.Ok()) {
        state.SkipWithError("cannot set the level word");
        return;
    }
    for (auto _ : state) {
        const bool sent = LogPrint(kLogDebug, CMPEXA_WFILE, __LINE__, L"%s - >>>", L"Bench");
        benchmark::DoNotOptimize(sent);
    }
}
BENCHMARK(BM_FilteredLogPrint);

void BM_RelaxedLoad32(benchmark::State& state) {
    alignas(4) std::uint32_t word = kDebugHeldBack;
    benchmark::DoNotOptimize(&word);
    for (auto _ : state) {
        std::uint32_t* p = &word;
        benchmark::DoNotOptimize(p);
        const std::uint32_t value =
            std::atomic_ref<std::uint32_t>(*p).load(std::memory_order_relaxed);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_RelaxedLoad32);

#if CMPEXA_BENCH_SPDLOG
// A debug line on a logger the caller holds, below the logger's level (info):
// spdlog's cheapest disabled call, the peer.
void BM_SpdlogDisabled(benchmark::State& state) {
    const std::shared_ptr<spdlog::logger> logger = spdlog::default_logger();
    logger->set_level(spdlog::level::info);
    spdlog::logger* raw = logger.get();
    benchmark::DoNotOptimize(raw);
    for (auto _ : state) {
        raw->debug("{} - >>>", "Bench");
    }
}
BENCHMARK(BM_SpdlogDisabled);

// The free function on the default logger, for comparison.
void BM_SpdlogDefaultLoggerDisabled(benchmark::State& state) {
    spdlog::set_level(spdlog::level::info);
    for (auto _ : state) {
        spdlog::debug("{} - >>>", "Bench");
    }
}
BENCHMARK(BM_SpdlogDefaultLoggerDisabled);

// spdlog's own level check alone, as a caller writes it in front of a call:
// the strictest form of the peer.
void BM_SpdlogShouldLog(benchmark::State& state) {
    const std::shared_ptr<spdlog::logger> logger = spdlog::default_logger();
    logger->set_level(spdlog::level::info);
    spdlog::logger* raw = logger.get();
    benchmark::DoNotOptimize(raw);
    for (auto _ : state) {
        if (raw->should_log(spdlog::level::debug)) raw->debug("{} - >>>", "Bench");
    }
}
BENCHMARK(BM_SpdlogShouldLog);
#endif

// The library's delivered line beside a raw client sending the same bytes in
// the same pieces to the same receiver, call for call in alternation.
void BM_LogPrintDelivered(benchmark::State& state, bench::LogReceiverKind kind) {
    const std::vector<std::string> pieces = bench::CaptureBenchLine();
    bench::LevelWordFor levels(bench::kPassEverything);
    const bench::LogPipeReceiver receiver(kind, kReceiverThreads);
    if (pieces.empty() || !levels.Ok() || !receiver.Ok()) {
        state.SkipWithError("no line to replay, no receiver, or no level word");
        return;
    }
    const bench::PipeAddress to(bench::kLogPipe);
    bench::RunPaired(
        state, [] { return bench::DeliverBenchLine(); },
        [&] { return bench::RawSendPieces(to, pieces); });
    state.counters["message_bytes"] = static_cast<double>(bench::Joined(pieces).size());
}
BENCHMARK_CAPTURE(BM_LogPrintDelivered, draining, bench::LogReceiverKind::kDraining)->UseRealTime();
BENCHMARK_CAPTURE(BM_LogPrintDelivered, log_server, bench::LogReceiverKind::kLogServer)
    ->UseRealTime();

}  // namespace
