// The peer programs as servers: how many messages a second the log server
// (text and --json) and the command manager take from raw clients at 1, 4
// and 16 client threads, each writing its lines to /dev/null, beside the raw
// draining receiver run as a program of its own with as many serving threads
// (batch for batch in alternation, the same bytes); and how many system calls
// each makes per message received, counted with strace -f -c over two runs
// of different lengths (the difference leaves start-up and shutdown out).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <latch>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/bench_process.h"
#include "support/export_capture.h"
#include "support/log_capture.h"
#include "support/peer_process.h"
#include "support/raw_pipe.h"

namespace {

using Clock = std::chrono::steady_clock;

// Serving threads of every server here (the peers' --instances).
constexpr int kServingThreads = 16;
constexpr int kStartSeconds = 20;
constexpr int kSyncSeconds = 60;

// The raw receiver's own pipe, so that it can run beside a peer: the bytes
// it gets are the peer's.
constexpr const char* kRawPipe = "Bench_RawReceiverPipe";

enum class Peer { kRaw, kLogText, kLogJson, kCmdManager };

const char* PipeOf(Peer peer) {
    switch (peer) {
        case Peer::kRaw:
            return kRawPipe;
        case Peer::kLogText:
        case Peer::kLogJson:
            return bench::kLogPipe;
        case Peer::kCmdManager:
            break;
    }
    return bench::kPexaPipe;
}

// The peer's command line; messages > 0: exit after that many.
std::vector<std::string> CommandLine(Peer peer, long long messages) {
    const std::string threads = std::to_string(kServingThreads);
    std::vector<std::string> args;
    switch (peer) {
        case Peer::kRaw:
            args = {bench::kReceiverProgram, PipeOf(peer), threads};
            if (messages > 0) args.push_back(std::to_string(messages));
            return args;
        case Peer::kLogText:
        case Peer::kLogJson:
            args = {bench::kLogServerProgram, "--out", "/dev/null", "--instances", threads};
            if (peer == Peer::kLogJson) args.push_back("--json");
            break;
        case Peer::kCmdManager:
            args = {bench::kCmdManagerProgram,
                    "--pipe",
                    "pexa",
                    "--out",
                    "/dev/null",
                    "--instances",
                    threads};
            break;
    }
    if (messages > 0) {
        args.push_back("--max-messages");
        args.push_back(std::to_string(messages));
    }
    return args;
}

// The bytes each peer is sent: one log line (the raw receiver's too when it
// is traced alone), or one filtered putBlackList.
const std::vector<std::string>& MessageFor(Peer peer) {
    static const std::vector<std::string> s_line = bench::CaptureBenchLine();
    static const std::vector<std::string> s_command = [] {
        const std::vector<bench::CapturedConnection> call = bench::CapturePutBlackList(
            std::string(64, 'a'), std::string(64, 'b'), bench::kHoldEverything);
        return call.empty() ? std::vector<std::string>() : call.front().pieces;
    }();
    return peer == Peer::kCmdManager ? s_command : s_line;
}

// Sends count messages from threads client threads (as even a share each as
// can be) and returns when the last has been sent; false when a send failed.
bool SendFrom(int threads, long long count, const bench::PipeAddress& to,
              const std::vector<std::string>& pieces) {
    std::latch start(1);
    std::atomic<bool> ok{true};
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t) {
        const long long share = count / threads + (t < count % threads ? 1 : 0);
        clients.emplace_back([&, share] {
            start.wait();
            for (long long i = 0; i < share; ++i) {
                if (!bench::RawSendPieces(to, pieces)) ok = false;
            }
        });
    }
    start.count_down();
    for (std::thread& c : clients) c.join();
    return ok;
}

// One batch to one receiver, ended by the sync connection; its seconds, or
// a negative number when a send failed or the receiver stopped.
double TimedBatch(int threads, long long batch, const bench::PipeAddress& to,
                  const std::vector<std::string>& pieces) {
    const Clock::time_point begin = Clock::now();
    if (!SendFrom(threads, batch, to, pieces) || !bench::RawSync(to, kSyncSeconds)) return -1;
    return std::chrono::duration<double>(Clock::now() - begin).count();
}

// The peer and the raw receiver run side by side on their pipes, each idle
// while the other is sent to; every iteration sends one batch to each (the
// order swapped every iteration).
void BM_MessageRate(benchmark::State& state, Peer peer) {
    const int threads = static_cast<int>(state.range(0));
    const std::vector<std::string>& pieces = MessageFor(peer);
    bench::PeerProcess server;
    bench::PeerProcess raw;
    if (pieces.empty() || !server.Start(CommandLine(peer, 0)) ||
        !raw.Start(CommandLine(Peer::kRaw, 0)) ||
        !server.WaitListening(PipeOf(peer), kStartSeconds) ||
        !raw.WaitListening(kRawPipe, kStartSeconds)) {
        state.SkipWithError("no message to send or a receiver did not start");
        return;
    }
    const bench::PipeAddress toPeer(PipeOf(peer));
    const bench::PipeAddress toRaw(kRawPipe);
    const auto batch = static_cast<long long>(bench::Scaled(2000, 200));
    double peerSeconds = 0;
    double rawSeconds = 0;
    bool peerFirst = true;
    for (auto _ : state) {
        const double first = TimedBatch(threads, batch, peerFirst ? toPeer : toRaw, pieces);
        const double second = TimedBatch(threads, batch, peerFirst ? toRaw : toPeer, pieces);
        if (first < 0 || second < 0) {
            state.SkipWithError("a send failed or a receiver stopped taking connections");
            break;
        }
        peerSeconds += peerFirst ? first : second;
        rawSeconds += peerFirst ? second : first;
        peerFirst = !peerFirst;
        state.SetIterationTime(first + second);
    }
    const double sent = static_cast<double>(batch) * static_cast<double>(state.iterations());
    state.counters["msgs_per_s"] = peerSeconds > 0 ? sent / peerSeconds : 0;
    state.counters["raw_msgs_per_s"] = rawSeconds > 0 ? sent / rawSeconds : 0;
    if (!server.Stop() || !raw.Stop()) state.SkipWithError("a receiver did not exit cleanly");
}

// Runs the peer under strace for messages messages sent from threads
// threads; the counts strace wrote, or an empty total.
bench::SystemCallCounts TracedRun(Peer peer, int threads, long long messages,
                                  const std::string& file) {
    std::vector<std::string> args = {"strace", "-f", "-c", "-o", file};
    for (const std::string& a : CommandLine(peer, messages)) args.push_back(a);
    bench::PeerProcess traced;
    if (!traced.Start(args) || !traced.WaitListening(PipeOf(peer), kStartSeconds) ||
        !SendFrom(threads, messages, bench::PipeAddress(PipeOf(peer)), MessageFor(peer)) ||
        !traced.WaitExit(kSyncSeconds)) {
        return {};
    }
    return bench::ReadStraceSummary(file);
}

// The calls of each kind that one more message adds, the most frequent first,
// those of at least 0.05 a message.
std::string PerMessage(const bench::SystemCallCounts& small, const bench::SystemCallCounts& large,
                       double messages) {
    std::map<std::string, double> added;
    for (const auto& [name, calls] : large.calls) added[name] += calls;
    for (const auto& [name, calls] : small.calls) added[name] -= calls;
    std::vector<std::pair<double, std::string>> order;
    for (const auto& [name, calls] : added) {
        if (calls / messages >= 0.05) order.emplace_back(calls / messages, name);
    }
    std::sort(order.rbegin(), order.rend());
    std::ostringstream label;
    label.precision(2);
    for (const auto& [perMessage, name] : order) {
        label << (label.tellp() > 0 ? ", " : "") << name << ' ' << std::fixed << perMessage;
    }
    return label.str();
}

void BM_SystemCalls(benchmark::State& state, Peer peer) {
    const int threads = static_cast<int>(state.range(0));
    const bench::ScratchFolder folder("strace");
    const auto small = static_cast<long long>(bench::Scaled(200, 20));
    const auto large = small + static_cast<long long>(bench::Scaled(1000, 100));
    for (auto _ : state) {
        if (MessageFor(peer).empty()) {
            state.SkipWithError("no message to send");
            break;
        }
        const bench::SystemCallCounts few =
            TracedRun(peer, threads, small, folder.Path() + "/small.txt");
        const bench::SystemCallCounts many =
            TracedRun(peer, threads, large, folder.Path() + "/large.txt");
        if (few.total <= 0 || many.total <= 0) {
            state.SkipWithError("strace did not run or the peer did not finish");
            break;
        }
        const auto messages = static_cast<double>(large - small);
        state.counters["syscalls_per_msg"] = (many.total - few.total) / messages;
        state.SetLabel(PerMessage(few, many, messages));
    }
}

void Rates(benchmark::internal::Benchmark* b) {
    b->UseManualTime()->Unit(benchmark::kMillisecond)->Arg(1)->Arg(4)->Arg(16);
}
BENCHMARK_CAPTURE(BM_MessageRate, log_text, Peer::kLogText)->Apply(Rates);
BENCHMARK_CAPTURE(BM_MessageRate, log_json, Peer::kLogJson)->Apply(Rates);
BENCHMARK_CAPTURE(BM_MessageRate, cmd_manager, Peer::kCmdManager)->Apply(Rates);

void Traced(benchmark::internal::Benchmark* b) {
    b->Iterations(1)->Unit(benchmark::kMillisecond)->Arg(1)->Arg(4)->Arg(16);
}
BENCHMARK_CAPTURE(BM_SystemCalls, raw, Peer::kRaw)->Apply(Traced);
BENCHMARK_CAPTURE(BM_SystemCalls, log_text, Peer::kLogText)->Apply(Traced);
BENCHMARK_CAPTURE(BM_SystemCalls, cmd_manager, Peer::kCmdManager)->Apply(Traced);

}  // namespace
