/*
 * Times two callables in alternation and reports a mean time per call for both as benchmark
 * counters. RunPaired clocks single calls on its own thread, while RunPairedThreads clocks whole
 * phases between barrier meetings, with g_phase and g_failed shared by the threads of a run.
 */
#include "support/paired.h"

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <memory>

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

// Makes calls calls; false when any failed.
bool Calls(const std::function<bool()>& call, int calls) {
    bool ok = true;
    // The call stands before ok, so a failure does not cut the phase short and the number of calls
    // stays the one the mean is divided by.
    for (int i = 0; i < calls; ++i) ok = call() && ok;
    return ok;
}

// Made by thread 0 before the timed loop, dropped after it: the benchmark's
// threads meet at both points.
std::unique_ptr<std::barrier<>> g_phase;
std::atomic<std::uint64_t> g_failed{0};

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
        // Counts iterations, not calls: a pair in which both forms fail adds one.
        if (!ok) ++failed;
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["ours_ns"] = n > 0 ? oursNs / n : 0;
    state.counters["peer_ns"] = n > 0 ? peerNs / n : 0;
    state.counters["failed"] = static_cast<double>(failed);
    if (failed != 0) state.SkipWithError("a call failed");
}

void RunPairedThreads(benchmark::State& state, int calls, const std::function<bool()>& ours,
                      const std::function<bool()>& peer) {
    const bool timer = state.thread_index() == 0;
    if (timer) {
        g_phase = std::make_unique<std::barrier<>>(state.threads());
        g_failed = 0;
    }
    double oursNs = 0;
    double peerNs = 0;
    bool oursFirst = true;
    for (auto _ : state) {
        // These four references are bound before the flag flips, so a phase's time lands in the
        // sum of the form that ran in it.
        const std::function<bool()>& first = oursFirst ? ours : peer;
        const std::function<bool()>& second = oursFirst ? peer : ours;
        double& firstNs = oursFirst ? oursNs : peerNs;
        double& secondNs = oursFirst ? peerNs : oursNs;
        // Each thread flips its own copy; all start at true and run the same number of iterations,
        // so they agree on the form without sharing the flag.
        oursFirst = !oursFirst;
        g_phase->arrive_and_wait();
        const Clock::time_point start = Clock::now();
        // Adds one per thread and phase with a failure, however many of its calls failed.
        if (!Calls(first, calls)) g_failed.fetch_add(1);
        g_phase->arrive_and_wait();
        // Read after the meeting, so the first phase lasts until its slowest thread is done.
        const Clock::time_point middle = Clock::now();
        if (!Calls(second, calls)) g_failed.fetch_add(1);
        g_phase->arrive_and_wait();
        if (timer) {
            firstNs += std::chrono::duration<double, std::nano>(middle - start).count();
            secondNs += std::chrono::duration<double, std::nano>(Clock::now() - middle).count();
        }
    }
    // The benchmark library adds up the counters of all threads, so only thread 0 sets them.
    if (!timer) return;
    // With 10 iterations, 100 calls and 4 threads this is 4000; a sum of 8000000 ns then gives
    // 2000 ns per call.
    const double made = static_cast<double>(state.iterations()) * calls * state.threads();
    state.counters["ours_ns"] = made > 0 ? oursNs / made : 0;
    state.counters["peer_ns"] = made > 0 ? peerNs / made : 0;
    state.counters["failed"] = static_cast<double>(g_failed.load());
    if (g_failed.load() != 0) state.SkipWithError("a call failed");
    g_phase.reset();
}

}  // namespace bench
