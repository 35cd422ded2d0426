#!/usr/bin/env bash
# Runs every fuzz target (each fuzz/fuzz_*.cpp) for SECONDS (default 45) from a
# copy of its seed corpus in fuzz/corpus/ (an empty one when it has none), so
# the repository is never written. Fails on any
# crash, leak, time-out or sanitizer report; the run's log and the input that
# failed are kept in a temporary folder, whose name is printed.
#   scripts/run-fuzz.sh [SECONDS]      (targets from $CMPEXA_FUZZ_BIN or build/fuzz/bin)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-45}
bin=$(realpath -m "${CMPEXA_FUZZ_BIN:-$root/build/fuzz/bin}")
targets=()
for src in fuzz/fuzz_*.cpp; do targets+=("$(basename "$src" .cpp)"); done

# A private namespace keeps the targets' log lines away from any log server
# on this machine; without the rights for one, run in the open.
wrap=()
if bash scripts/isolated.sh true >/dev/null 2>&1; then wrap=(bash "$root/scripts/isolated.sh"); fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:allocator_may_return_null=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

status=0
for target in "${targets[@]}"; do
  exe=$bin/$target
  if [ ! -x "$exe" ]; then
    echo "run-fuzz: $exe is missing (build the fuzz preset first)"
    status=1
    continue
  fi
  work=$(mktemp -d "${TMPDIR:-/tmp}/cmpexa-fuzz-run.XXXXXX")
  mkdir -p "$work/corpus" "$work/artifacts" "$work/cwd"
  if [ -d "fuzz/corpus/$target" ]; then cp -r "fuzz/corpus/$target/." "$work/corpus/"; fi
  echo "==== $target: ${seconds}s"
  rc=0
  (cd "$work/cwd" && "${wrap[@]}" "$exe" -max_total_time="$seconds" -timeout=30 \
      -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
      "$work/corpus") >"$work/log" 2>&1 || rc=$?
  if [ "$rc" -ne 0 ] || grep -qE "ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|SUMMARY: " "$work/log"; then
    echo "run-fuzz: $target FAILED (exit $rc); log and artifacts in $work"
    tail -n 60 "$work/log"
    status=1
  else
    grep -E "^stat::number_of_executed_units|^#[0-9]+ *DONE" "$work/log" || true
    rm -rf "$work"
  fi
done
exit $status
