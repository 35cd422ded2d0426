// One cmpexaApi_putBlackList with two 64-byte strings against a receiver that
// only drains, beside a raw client that connects, writes the same bytes in the
// same pieces and closes: the limit of the transport. The export's own log
// lines cost failed connects when no log server runs; the second form of the
// export benchmark filters its levels out through the level word.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmpexa_api.h"
#include "libUtilSerialization/cp_CCmdProtocolV2.h"
#include "platform/level_word.h"
#include "platform/named_pipe.h"

namespace {

constexpr const wchar_t* kPipe = L"Global\\PexaModuleCommandManager";
constexpr const wchar_t* kFullPath = L"\\\\.\\pipe\\Global\\PexaModuleCommandManager";
constexpr int kInstances = 4;

// Accepts and drains every connection until stopped.
class DrainingReceiver {
  public:
    DrainingReceiver() {
        std::uint32_t error = 0;
        m_listener = platform::PipeListener::Create(kPipe, kInstances, &error);
        if (!m_listener) return;
        for (int i = 0; i < kInstances; ++i) {
            m_threads.emplace_back([this] {
                while (auto connection = m_listener->Accept()) {
                    std::string piece;
                    while (connection->ReadMessage(piece)) {
                    }
                }
            });
        }
    }
    ~DrainingReceiver() {
        if (m_listener) m_listener->Shutdown();
        for (std::thread& t : m_threads) t.join();
    }
    bool Ok() const { return m_listener != nullptr; }

  private:
    std::unique_ptr<platform::PipeListener> m_listener;
    std::vector<std::thread> m_threads;
};

const std::string kFirst(64, 'a');
const std::string kSecond(64, 'b');

// The level word for the run, put back afterwards.
class LevelWordFor {
  public:
    explicit LevelWordFor(std::uint32_t word) {
        m_had = platform::ReadLevelWord(&m_previous);
        platform::WriteLevelWord(word);
    }
    ~LevelWordFor() { platform::WriteLevelWord(m_had ? m_previous : 0); }

  private:
    bool m_had = false;
    std::uint32_t m_previous = 0;
};

// Arg 0: every level passes (each log line tries the log server); arg 1:
// filter on with the fatal rank, so the export's 'D' and 'E' lines are
// filtered out before any work.
void BM_PutBlackList(benchmark::State& state) {
    LevelWordFor levels(state.range(0) == 0 ? 0u : 0x10000u | 2u);
    DrainingReceiver receiver;
    if (!receiver.Ok()) {
        state.SkipWithError("cannot own the command pipe");
        return;
    }
    for (auto _ : state) {
        if (!cmpexaApi_putBlackList(kFirst.c_str(), kSecond.c_str())) {
            state.SkipWithError("export returned 0");
            break;
        }
    }
    state.counters["calls_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PutBlackList)->ArgName("filtered")->Arg(0)->Arg(1)->UseRealTime();

// The same bytes the export sends, written the way the pipe client writes them.
void BM_RawClient(benchmark::State& state) {
    DrainingReceiver receiver;
    if (!receiver.Ok()) {
        state.SkipWithError("cannot own the command pipe");
        return;
    }
    CMsgSerializer message(L"CMPEXAV2_PUT_BLACK_LIST", kStorageMemory);
    message << kFirst.c_str() << kSecond.c_str();
    const std::string bytes(reinterpret_cast<const char*>(message.m_pData), message.GetSize());
    for (auto _ : state) {
        const platform::Handle pipe = platform::PipeOpenForWrite(kFullPath);
        if (pipe == platform::kNoHandle || !platform::PipeSetMessageReadMode(pipe)) {
            platform::CloseHandle(pipe);
            state.SkipWithError("cannot open the pipe");
            break;
        }
        for (std::size_t at = 0; at < bytes.size();) {
            const auto piece =
                static_cast<std::uint32_t>(std::min<std::size_t>(1024, bytes.size() - at));
            std::uint32_t written = 0;
            if (!platform::PipeWrite(pipe, bytes.data() + at, piece, &written)) break;
            at += written;
        }
        platform::CloseHandle(pipe);
    }
    state.counters["calls_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["message_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_RawClient)->UseRealTime();

}  // namespace
