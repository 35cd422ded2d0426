#include "support/paired.h"

#include <chrono>
#include <cstdint>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

// Runs one call and adds its time to *ns.
bool Timed(const std::function<bool()>& call, double* ns) {
    const Clock::time_point start = Clock::now();
    const bool ok = call();
    *ns += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    return ok;
}

}  // namespace

void RunPaired(benchmark::State& state, const std::function<bool()>& ours,
               const std::function<bool()>& peer) {
    double oursNs = 0;
    double peerNs = 0;
    std::uint64_t failed = 0;
    bool oursFirst = true;
    for (auto _ : state) {
        bool ok = true;
        if (oursFirst) {
            ok = Timed(ours, &oursNs) && ok;
            ok = Timed(peer, &peerNs) && ok;
        } else {
            ok = Timed(peer, &peerNs) && ok;
            ok = Timed(ours, &oursNs) && ok;
        }
        oursFirst = !oursFirst;
        if (!ok) ++failed;
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["ours_ns"] = n > 0 ? oursNs / n : 0;
    state.counters["peer_ns"] = n > 0 ? peerNs / n : 0;
    state.counters["failed"] = static_cast<double>(failed);
    if (failed != 0) state.SkipWithError("a call failed");
}

}  // namespace bench
