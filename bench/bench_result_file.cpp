// Loading a result file: mapped in place (the message reads the view) beside
// read into memory with plain reads and then attached. The files are sparse:
// a real message at the start, holes behind it.
//   bench_result_file --benchmark_filter=Map
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "libUtilSerialization/cp_CCmdProtocolV2.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;

class ResultFile {
  public:
    explicit ResultFile(std::uint64_t size) {
        m_folder = fs::temp_directory_path() / ("cmpexa-bench-" + std::to_string(size) + "-" +
                                                std::to_string(platform::CurrentProcessId()));
        fs::create_directories(m_folder);
        m_master = m_folder / "master.bin";
        CMsgSerializer msg(L"CMPEXAV2_RESULT", kStorageMemory);
        msg << "first argument";
        std::ofstream out(m_master, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(msg.Data()), msg.BytesHeld());
        out.close();
        fs::resize_file(m_master, size);
    }
    ~ResultFile() {
        std::error_code ignored;
        fs::remove_all(m_folder, ignored);
    }
    ResultFile(const ResultFile&) = delete;
    ResultFile& operator=(const ResultFile&) = delete;

    const fs::path& Master() const { return m_master; }

    // A fresh name for the same bytes: the mapped message deletes the name it
    // was given when it lets go, the master stays.
    fs::path Link() {
        const fs::path link = m_folder / ("mst" + std::to_string(m_next++) + ".tmp");
        fs::create_hard_link(m_master, link);
        return link;
    }

  private:
    fs::path m_folder;
    fs::path m_master;
    unsigned m_next = 0;
};

std::uint64_t SizeOf(const benchmark::State& state) {
    return static_cast<std::uint64_t>(state.range(0)) << 20;
}

// Map, read the header and the first argument, release (unmap and delete).
void BM_MapResultFile(benchmark::State& state) {
    ResultFile file(SizeOf(state));
    for (auto _ : state) {
        state.PauseTiming();
        const std::wstring name = file.Link().wstring();
        state.ResumeTiming();
        CMsgSerializer msg(nullptr, kStorageMemory);
        if (!msg.IPCResultFromFileByMemMap(name.c_str())) {
            state.SkipWithError("the result file was not mapped");
            break;
        }
        char first[32];
        std::uint32_t size = sizeof first;
        msg.ExtractBlock(first, &size);
        benchmark::DoNotOptimize(first);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SizeOf(state)));
}

// Read the whole file into new storage with plain reads, attach it, read the
// header and the first argument, free it.
void BM_ReadResultFile(benchmark::State& state) {
    ResultFile file(SizeOf(state));
    const std::uint64_t total = SizeOf(state);
    for (auto _ : state) {
        std::FILE* in = std::fopen(file.Master().c_str(), "rb");
        unsigned char* storage = CAccBuffer::AllocateStorage(static_cast<std::uint32_t>(total));
        if (in == nullptr || storage == nullptr) {
            state.SkipWithError("cannot read the file");
            break;
        }
        std::uint64_t done = 0;
        while (done < total) {
            const auto piece =
                static_cast<std::size_t>(std::min<std::uint64_t>(total - done, 1u << 20));
            const std::size_t n = std::fread(storage + done, 1, piece, in);
            if (n == 0) break;
            done += n;
        }
        std::fclose(in);
        CMsgSerializer msg(nullptr, kStorageMemory);
        msg.AttachBuffer(storage, static_cast<std::uint32_t>(done));
        char first[32];
        std::uint32_t size = sizeof first;
        msg.ExtractBlock(first, &size);
        benchmark::DoNotOptimize(first);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SizeOf(state)));
}

}  // namespace

BENCHMARK(BM_MapResultFile)->Arg(64)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadResultFile)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond);
