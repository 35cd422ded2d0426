// A log call that the level word holds back, beside the floor it is measured
// against: one relaxed atomic load of a 32-bit word.
#include <atomic>
#include <cstdint>
#include <cstdio>

#include <benchmark/benchmark.h>

#include "liblogclient/logcl_CLogLevelMap.h"
#include "liblogclient/logcl_LogPrint.h"
#include "platform/handle.h"
#include "platform/level_word.h"

namespace {

// Filter on, threshold 8: class D (rank 9) is held back.
constexpr std::uint32_t kDebugHeldBack = 0x00010008u;

// Sets the word for one benchmark and puts the machine's word back after it.
class HeldBackDebug {
  public:
    HeldBackDebug() : m_holder(platform::OpenOrCreateLevelSection()) {
        if (!platform::ReadLevelWord(&m_saved)) m_saved = 0;
        m_ok = platform::WriteLevelWord(kDebugHeldBack) &&
               !CLogLevelMap::Instance().IsEnabled(kLogDebug);
    }
    ~HeldBackDebug() { platform::WriteLevelWord(m_saved); }
    HeldBackDebug(const HeldBackDebug&) = delete;
    HeldBackDebug& operator=(const HeldBackDebug&) = delete;
    bool Ok() const { return m_ok; }

  private:
    platform::UniqueHandle m_holder;
    std::uint32_t m_saved = 0;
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

}  // namespace
