// A 100 MiB first argument: the whole cmpexaApi_putBlackList call, which goes
// through a spill file, beside write() of the same number of bytes to a file
// in the same folder. Both report the peak resident memory that the call adds
// to what the caller already holds (its own 100 MiB included there).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cmpexa_api.h"
#include "support/bench_process.h"
#include "support/raw_pipe.h"

namespace {

// 100 MiB; 4 MiB in a quick run.
std::size_t ArgumentBytes() {
    return bench::Scaled(std::size_t{100} << 20, std::size_t{4} << 20);
}

// The spill folder: the configured local path with "temp" under it.
class SpillFolder {
  public:
    SpillFolder() : m_root("spill") {
        m_temp = m_root.Path() + "/temp";
        ::mkdir(m_temp.c_str(), 0700);
        ::setenv("CMPEXA_LOCAL_PATH", (m_root.Path() + "/").c_str(), 1);
    }
    const std::string& Temp() const { return m_temp; }
    void Empty() const { m_root.Empty(); }

  private:
    bench::ScratchFolder m_root;
    std::string m_temp;
};

const SpillFolder& Folder() {
    static const SpillFolder s_folder;
    return s_folder;
}

// Peak resident memory above the level at the start of one timed call.
class RssWatch {
  public:
    void Start() {
        bench::ResetPeakRss();
        m_base = bench::CurrentRssBytes();
    }
    void Stop() {
        const std::uint64_t peak = bench::PeakRssBytes();
        m_worstAbove = std::max(m_worstAbove, peak > m_base ? peak - m_base : 0);
        m_worstPeak = std::max(m_worstPeak, peak);
    }
    void Report(benchmark::State& state) const {
        state.counters["rss_peak_MiB"] = static_cast<double>(m_worstPeak) / bench::kMiB;
        state.counters["rss_added_MiB"] = static_cast<double>(m_worstAbove) / bench::kMiB;
        state.counters["data_MiB"] = static_cast<double>(ArgumentBytes()) / bench::kMiB;
    }

  private:
    std::uint64_t m_base = 0;
    std::uint64_t m_worstAbove = 0;
    std::uint64_t m_worstPeak = 0;
};

void BM_LargeFirstArgument(benchmark::State& state) {
    const SpillFolder& folder = Folder();
    bench::LevelWordFor levels(bench::kHoldEverything);
    bench::DrainingReceiver receiver(bench::kPexaPipe, 1);
    if (!receiver.Ok() || !levels.Ok()) {
        state.SkipWithError("cannot own the command pipe or set the level word");
        return;
    }
    const std::string first(ArgumentBytes(), 'a');
    RssWatch rss;
    for (auto _ : state) {
        state.PauseTiming();
        folder.Empty();
        rss.Start();
        state.ResumeTiming();
        const int rc = cmpexaApi_putBlackList(first.c_str(), "second");
        state.PauseTiming();
        rss.Stop();
        state.ResumeTiming();
        if (rc != 1) {
            state.SkipWithError("export returned 0");
            break;
        }
    }
    folder.Empty();
    rss.Report(state);
}
BENCHMARK(BM_LargeFirstArgument)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_Write100MiB(benchmark::State& state) {
    const SpillFolder& folder = Folder();
    const std::string bytes(ArgumentBytes(), 'a');
    const std::string path = folder.Temp() + "/peer.bin";
    RssWatch rss;
    for (auto _ : state) {
        state.PauseTiming();
        folder.Empty();
        rss.Start();
        state.ResumeTiming();
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::size_t done = 0;
        while (fd >= 0 && done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        if (fd >= 0) ::close(fd);
        state.PauseTiming();
        rss.Stop();
        state.ResumeTiming();
        if (done != bytes.size()) {
            state.SkipWithError("write failed");
            break;
        }
    }
    folder.Empty();
    rss.Report(state);
}
BENCHMARK(BM_Write100MiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
