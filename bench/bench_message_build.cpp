// Building a block-list message (two narrow strings) against the limit set
// by copying the same bytes into memory that is already there. The identity's
// system calls are taken out through the Env, so the figure is the message's
// own user-space work.
//
// And a large first argument through the spill file, the whole send (build,
// spill, the short form on the pipe to a receiver that only drains), against
// a write() of the same bytes to the same folder. Peak memory above what was
// resident before the call is reported as extra_rss_MiB.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libUtilSerialization/cp_CCmdProtocolV2.h"
#include "pipe/pipe_CommandSend.h"
#include "platform/env.h"
#include "platform/named_pipe.h"
#include "platform/spill_folder.h"
#include "platform/utf16.h"

namespace {

namespace fs = std::filesystem;

class FixedIdentityEnv : public platform::EnvWrapper {
  public:
    FixedIdentityEnv() : EnvWrapper(platform::Env::System()) {}
    std::uint32_t TickCount() override { return 123456789; }
    std::uint32_t ProcessId() override { return 4242; }
    std::uint32_t ThreadId() override { return 5150; }
};

void BM_BuildBlockListMessage(benchmark::State& state) {
    FixedIdentityEnv env;
    platform::ScopedEnv scoped(env);
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::string first(size, 'a');
    const std::string second(size, 'b');
    for (auto _ : state) {
        CMsgSerializer message(L"CMPEXAV2_PUT_BLACK_LIST", kStorageMemory);
        message << first.c_str() << second.c_str();
        message.PrepareToSend();
        // Take the block away as a sender does.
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

// ---- a large first argument through the spill file ----------------------------

constexpr std::size_t kLarge = std::size_t{100} << 20;
constexpr const wchar_t* kPipe = L"Global\\PexaModuleCommandManager";

// Accepts and drains every connection until stopped.
class DrainingReceiver {
  public:
    DrainingReceiver() {
        std::uint32_t error = 0;
        m_listener = platform::PipeListener::Create(kPipe, 1, &error);
        if (!m_listener) return;
        m_thread = std::thread([this] {
            while (auto connection = m_listener->Accept()) {
                std::string piece;
                while (connection->ReadMessage(piece)) {
                }
            }
        });
    }
    ~DrainingReceiver() {
        if (m_listener) m_listener->Shutdown();
        if (m_thread.joinable()) m_thread.join();
    }
    DrainingReceiver(const DrainingReceiver&) = delete;
    DrainingReceiver& operator=(const DrainingReceiver&) = delete;
    bool Ok() const { return m_listener != nullptr; }

  private:
    std::unique_ptr<platform::PipeListener> m_listener;
    std::thread m_thread;
};

// Resident and peak resident kilobytes of this process; writing 5 to
// clear_refs starts the peak afresh from what is resident now.
long StatusKiB(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0)
            return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
    }
    return -1;
}

void RestartPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// The folder the spill files go to, as the buffer picks it.
fs::path SpillFolder() {
    wchar_t folder[platform::kSpillPathChars] = {};
    if (!platform::InternetCacheFolder(folder) && !platform::TempFolder(folder)) return "/tmp";
    return fs::path(platform::ToUtf8(std::wstring(folder)));
}

// Times body once per iteration. The file it names is deleted untimed; the
// peak memory above what was resident before it is reported.
template <typename Body>
void TimeLarge(benchmark::State& state, Body body) {
    long peakAbove = 0;
    for (auto _ : state) {
        state.PauseTiming();
        RestartPeak();
        const long before = StatusKiB("VmRSS:");
        state.ResumeTiming();
        const std::string made = body();
        state.PauseTiming();
        peakAbove = std::max(peakAbove, StatusKiB("VmHWM:") - before);
        if (!made.empty()) ::unlink(made.c_str());
        state.ResumeTiming();
    }
    state.counters["extra_rss_MiB"] = static_cast<double>(peakAbove) / 1024.0;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(kLarge));
}

void BM_LargeFirstArgumentSend(benchmark::State& state) {
    DrainingReceiver receiver;
    if (!receiver.Ok()) {
        state.SkipWithError("no pipe listener");
        return;
    }
    const std::string first(kLarge, 'a');
    const std::string second(64, 'b');
    const CommandSendLog log{[](std::uint32_t) {}, [](std::uint32_t) {}};
    TimeLarge(state, [&] {
        CMsgSerializer message(L"CMPEXAV2_PUT_BLACK_LIST", kStorageMemory);
        message << first.c_str() << second.c_str();
        if (!SendCommandOnPipe(message, kPipe, log)) state.SkipWithError("send failed");
        return platform::ToUtf8(std::wstring(message.FileName()));
    });
}

void BM_LargeWriteLimit(benchmark::State& state) {
    const std::string first(kLarge, 'a');
    const std::string path = (SpillFolder() / "mstbench.tmp").string();
    TimeLarge(state, [&] {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::size_t done = 0;
        while (fd >= 0 && done < first.size()) {
            const ssize_t n = ::write(fd, first.data() + done, first.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        if (fd >= 0) ::close(fd);
        return path;
    });
}

BENCHMARK(BM_LargeFirstArgumentSend)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LargeWriteLimit)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
