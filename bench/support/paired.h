// Two forms of one operation timed in alternation within one benchmark, so
// that both meet the same machine from moment to moment: each iteration runs
// one call of each, the order swapped every iteration, and the counters
// ours_ns and peer_ns give the mean time of one call of each form.
#pragma once

#include <functional>

#include <benchmark/benchmark.h>

namespace bench {

// ours and peer return false on a failed call; any failure ends the run
// with an error.
void RunPaired(benchmark::State& state, const std::function<bool()>& ours,
               const std::function<bool()>& peer);

// The same on every thread of a threaded benchmark, in phases: all threads
// make calls calls of one form, meet, make calls calls of the other, meet;
// the form that goes first swaps every iteration. Thread 0 times the phases:
// ours_ns and peer_ns are a phase's wall time over the calls all threads
// made in it (the inverse of the rate of calls).
void RunPairedThreads(benchmark::State& state, int calls, const std::function<bool()>& ours,
                      const std::function<bool()>& peer);

}  // namespace bench
