// Many small appends: the buffer grows in place where the allocator can,
// against a buffer with the same capacities that copies everything each block.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "libUtilSerialization/util_acc_buffer.h"

namespace {

// One iteration appends 1,600,000 bytes, which is 1563 growths of 1024 bytes in CopyingBuffer.
constexpr int kAppends = 100000;
constexpr std::uint32_t kAppendSize = 16;

// Same growth rule, but every growth allocates anew, copies and frees.
class CopyingBuffer {
  public:
    CopyingBuffer() = default;
    // The buffer owns m_data through a raw pointer; a copy would free the same block twice.
    CopyingBuffer(const CopyingBuffer&) = delete;
    CopyingBuffer& operator=(const CopyingBuffer&) = delete;
    ~CopyingBuffer() { std::free(m_data); }

    void Append(const void* bytes, std::uint32_t count) {
        // m_used never exceeds m_capacity, so the subtraction cannot wrap, whereas m_used + count
        // could.
        if (m_capacity - m_used < count) {
            const std::uint64_t wanted = std::uint64_t{m_capacity} + count;
            // Rounds up to the next multiple of m_block strictly above wanted. From 0, an append
            // of 16 gives 16 + 1024 - 16 = 1024; at 1024, wanted is 1040 and the result 2048. An
            // exact multiple gains a whole further block.
            const auto capacity = static_cast<std::uint32_t>(wanted + m_block - wanted % m_block);
            auto* storage = static_cast<unsigned char*>(std::malloc(capacity));
            // Thrown before any member changes, so the old contents stay valid and owned.
            if (storage == nullptr) throw std::bad_alloc();
            // The first growth has no old block, and memcpy must not be given a null source.
            if (m_used != 0) std::memcpy(storage, m_data, m_used);
            std::free(m_data);
            m_data = storage;
            m_capacity = capacity;
        }
        std::memcpy(m_data + m_used, bytes, count);
        m_used += count;
    }
    const unsigned char* Data() const { return m_data; }

  private:
    std::uint32_t m_capacity = 0;
    std::uint32_t m_used = 0;
    std::uint32_t m_block = 1024;
    unsigned char* m_data = nullptr;
};

const std::array<unsigned char, kAppendSize> kBytes{1, 2,  3,  4,  5,  6,  7,  8,
                                                    9, 10, 11, 12, 13, 14, 15, 16};

void BM_AccBufferSmallAppends(benchmark::State& state) {
    for (auto _ : state) {
        // Built inside the timed loop, so each iteration pays for growth from empty and for the
        // final release.
        CAccBuffer buf;
        for (int i = 0; i < kAppends; ++i) buf.Append(kBytes.data(), kAppendSize);
        // Together with ClobberMemory this makes the written bytes count as used, so the compiler
        // cannot drop the appends.
        benchmark::DoNotOptimize(buf.Data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kAppends);
    state.SetBytesProcessed(state.iterations() * kAppends * kAppendSize);
}

// Same loop and counters as the benchmark above, so the two differ only in the buffer. Here the
// growths copy about 1.25 GB per iteration in total, since each one moves everything appended so
// far.
void BM_CopyEveryBlockSmallAppends(benchmark::State& state) {
    for (auto _ : state) {
        CopyingBuffer buf;
        for (int i = 0; i < kAppends; ++i) buf.Append(kBytes.data(), kAppendSize);
        benchmark::DoNotOptimize(buf.Data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kAppends);
    state.SetBytesProcessed(state.iterations() * kAppends * kAppendSize);
}

BENCHMARK(BM_AccBufferSmallAppends)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CopyEveryBlockSmallAppends)->Unit(benchmark::kMicrosecond);

}  // namespace
