// Building a block-list message (two narrow strings) against the limit set
// by copying the same bytes into memory that is already there. User space
// only: the ids and the tick count come from an Env that asks the system for
// nothing.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "libUtilSerialization/cp_CCmdProtocolV2.h"
#include "support/bench_process.h"

namespace {

void BM_BuildBlockListMessage(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::string first(size, 'a');
    const std::string second(size, 'b');
    // Log lines held back, so that none of them reaches for the log pipe.
    bench::LevelWordFor levels(bench::kHoldEverything);
    bench::NoSystemCallEnv env;
    platform::ScopedEnv scoped(env);
    for (auto _ : state) {
        CMsgSerializer message(L"CMPEXAV2_PUT_BLACK_LIST", kStorageMemory);
        message << first.c_str() << second.c_str();
        message.PrepareToSend();
        // Take the block away as a sender does; it is freed with the holder.
        const CAccBuffer::TakenStorage block = message.TakeStorage();
        benchmark::DoNotOptimize(block.Data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(2 * size));
}

void BM_MemcpyLimit(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::string first(size, 'a');
    const std::string second(size, 'b');
    std::vector<unsigned char> target(2 * size + 2);
    for (auto _ : state) {
        std::memcpy(target.data(), first.c_str(), size + 1);
        std::memcpy(target.data() + size + 1, second.c_str(), size + 1);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(2 * size));
}

BENCHMARK(BM_BuildBlockListMessage)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_MemcpyLimit)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace
