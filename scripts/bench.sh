#!/usr/bin/env bash
# Builds the benchmarks (linux preset), runs each figure beside its peer in
# the same program, in a private network namespace and /dev/shm, and prints
# one table: row, ours, peer, ratio, goal, met. The machine is noisy, so the
# programs run in interleaved rounds (BENCH_ROUNDS, default 3), each running
# its benchmarks BENCH_REPETITIONS times (default 2) in random order, and each
# figure is the median of all its runs; only the ratios are meant to be
# compared.
#   bash scripts/bench.sh            build, run, print
#   BENCH_ROUNDS=5 BENCH_REPETITIONS=3 bash scripts/bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bin="$root/build/linux/bin"
programs=(bench_log_print bench_export bench_message_build bench_large_argument bench_cmd_manager)

if [ "${1:-}" != "--run" ]; then
  cmake --preset linux >/dev/null
  cmake --build --preset linux -j4 --target "${programs[@]}" cmpexa-cmd-manager
  for p in "${programs[@]}"; do
    [ -x "$bin/$p" ] || { echo "bench.sh: $p was not built (libbenchmark-dev missing?)" >&2; exit 1; }
  done
  out=$(mktemp -d "${TMPDIR:-/tmp}/cmpexa-bench.XXXXXX")
  trap 'rm -rf "$out"' EXIT
  bash scripts/isolated.sh bash "$root/scripts/bench.sh" --run "$out"
  exit 0
fi

# ---- inside the private namespace -------------------------------------------
out=$2
rounds=${BENCH_ROUNDS:-3}
repetitions=${BENCH_REPETITIONS:-2}
filter_of() {
  case $1 in
    bench_message_build) echo '/1024$' ;;
    *) echo '.' ;;
  esac
}
for ((r = 1; r <= rounds; r++)); do
  for p in "${programs[@]}"; do
    echo "round $r/$rounds: $p" >&2
    if ! "$bin/$p" --benchmark_filter="$(filter_of "$p")" \
      --benchmark_repetitions="$repetitions" --benchmark_enable_random_interleaving=true \
      --benchmark_out="$out/$p.$r.json" --benchmark_out_format=json >"$out/$p.$r.log" 2>&1; then
      echo "bench.sh: $p failed in round $r:" >&2
      tail -5 "$out/$p.$r.log" >&2
    fi
  done
done

# Each benchmark's figures, one "name<TAB>key<TAB>value" line per round: the
# time per iteration in ns, and every numeric counter as reported.
cat "$out"/*.json | awk '
  function unquote(s) { gsub(/^[ \t]*"|"[ \t]*,?[ \t]*$/, "", s); return s }
  /^ *"benchmarks":/ { inlist = 1 }
  !inlist { next }
  /^ *"name":/ { split($0, kv, ": "); name = unquote(kv[2]); unit = "ns"; failed = 0; next }
  /^ *"error_occurred": *true/ { failed = 1; print name "\terror\t1" }
  /^ *"time_unit":/ {
    split($0, kv, ": "); unit = unquote(kv[2])
    scale = unit == "us" ? 1e3 : unit == "ms" ? 1e6 : unit == "s" ? 1e9 : 1
    if (!failed && real != "") print name "\ttime_ns\t" real * scale
    real = ""; next
  }
  /^ *"real_time":/ { split($0, kv, ": "); real = kv[2]; sub(/,$/, "", real); next }
  /^ *"[A-Za-z_]+": *-?[0-9.]+(e[-+]?[0-9]+)?,?$/ {
    split($0, kv, ": "); key = unquote(kv[1]); value = kv[2]; sub(/,$/, "", value)
    if (!failed && key ~ /^(calls_per_s|rss_peak_MiB|rss_added_MiB|data_MiB|element_MiB)$/)
      print name "\t" key "\t" value
  }
' >"$out/figures.tsv"

# The median of each figure over the rounds.
awk -F'\t' '
  { k = $1 "\t" $2; n[k]++; v[k, n[k]] = $3 + 0 }
  END {
    for (k in n) {
      m = n[k]
      for (i = 1; i <= m; i++) a[i] = v[k, i]
      for (i = 2; i <= m; i++) { x = a[i]; j = i - 1; while (j > 0 && a[j] > x) { a[j + 1] = a[j]; j-- } a[j + 1] = x }
      med = (m % 2) ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2
      print k "\t" med
    }
  }' "$out/figures.tsv" >"$out/medians.tsv"

# Rows: label | ours (benchmark key) | peer (benchmark key) | how to compare | goal.
#   time: ratio = ours / peer, met when ratio <= goal
#   rate: ratio = peer / ours (a rate is inverse time), met when ratio <= goal
#   abs:  met when ours <= goal (the peer is shown for scale)
#   info: no goal
rows=(
  "a filtered LogPrint('D') vs bare relaxed load|BM_FilteredLogPrint time_ns|BM_RelaxedLoad32 time_ns|time|3"
  "a filtered LogPrint('D') vs spdlog disabled call|BM_FilteredLogPrint time_ns|BM_SpdlogDisabled time_ns|time|1"
  "a filtered LogPrint('D') vs spdlog should_log|BM_FilteredLogPrint time_ns|BM_SpdlogShouldLog time_ns|info|-"
  "b LogPrint delivered vs raw connect+send|BM_LogPrintDelivered/real_time time_ns|BM_RawLogDelivery/real_time time_ns|time|1.1"
  "c putBlackList logs filtered, 1 thread (calls/s)|BM_PutBlackListLogsFiltered/real_time/threads:1 calls_per_s|BM_RawClient/real_time/threads:1 calls_per_s|rate|1.1"
  "c putBlackList logs filtered, 4 threads (calls/s)|BM_PutBlackListLogsFiltered/real_time/threads:4 calls_per_s|BM_RawClient/real_time/threads:4 calls_per_s|rate|1.1"
  "c putBlackList logs filtered, 16 threads (calls/s)|BM_PutBlackListLogsFiltered/real_time/threads:16 calls_per_s|BM_RawClient/real_time/threads:16 calls_per_s|rate|1.1"
  "d putBlackList every level logged (calls/s)|BM_PutBlackListEveryLevelLogged/real_time calls_per_s|BM_RawClient/real_time/threads:1 calls_per_s|rate|3.3"
  "e message build 2x1 KiB, ns (goal: ours <= 500)|BM_BuildBlockListMessage/1024 time_ns|BM_MemcpyLimit/1024 time_ns|abs|500"
  "f 100 MiB first argument, whole call vs write()|BM_LargeFirstArgument/iterations:5/real_time time_ns|BM_Write100MiB/iterations:5/real_time time_ns|time|1.3"
  "f RSS added above the caller's data, MiB|BM_LargeFirstArgument/iterations:5/real_time rss_added_MiB|BM_Write100MiB/iterations:5/real_time rss_added_MiB|abs|4"
  "g cmd-manager decodes 100 MiB body vs read+write+unlink|BM_CmdManagerDecodesBodyFile/iterations:3/manual_time time_ns|BM_ReadWriteUnlink/iterations:3/real_time time_ns|time|2"
  "g cmd-manager peak RSS, MiB (goal: element + 8)|BM_CmdManagerDecodesBodyFile/iterations:3/manual_time rss_peak_MiB|BM_CmdManagerDecodesBodyFile/iterations:3/manual_time element_MiB|abs|108"
)

lookup() {  # benchmark key -> median, or empty
  awk -F'\t' -v n="$1" -v k="$2" '$1 == n && $2 == k { print $3 }' "$out/medians.tsv"
}
pretty() {  # a figure with its unit
  local value=$1 key=$2
  case $key in
    time_ns) awk -v v="$value" 'BEGIN {
      if (v >= 1e9) printf "%.3g s", v / 1e9; else if (v >= 1e6) printf "%.3g ms", v / 1e6;
      else if (v >= 1e3) printf "%.3g us", v / 1e3; else printf "%.3g ns", v }' ;;
    calls_per_s) awk -v v="$value" 'BEGIN { printf "%.3gk/s", v / 1e3 }' ;;
    *) awk -v v="$value" 'BEGIN { printf "%.4g", v }' ;;
  esac
}

printf '%-58s | %12s | %12s | %8s | %6s | %s\n' row ours peer ratio goal met
printf '%s\n' "$(printf '%.0s-' {1..112})"
for row in "${rows[@]}"; do
  IFS='|' read -r label ours peer how goal <<<"$row"
  ours_value=$(lookup "${ours% *}" "${ours##* }")
  peer_value=$(lookup "${peer% *}" "${peer##* }")
  if [ -z "$ours_value" ] || [ -z "$peer_value" ]; then
    printf '%-58s | %12s | %12s | %8s | %6s | %s\n' "$label" "${ours_value:-n/a}" "${peer_value:-n/a}" - "$goal" "no (not measured)"
    continue
  fi
  read -r ratio met < <(awk -v o="$ours_value" -v p="$peer_value" -v how="$how" -v g="$goal" 'BEGIN {
    r = (how == "rate") ? (o > 0 ? p / o : 0) : (p > 0 ? o / p : 0)
    if (how == "abs") met = (o <= g) ? "yes" : "no"
    else if (how == "info") met = "-"
    else met = (r <= g) ? "yes" : "no"
    if (how == "abs" && p == 0) printf "- %s\n", met
    else printf "%.3f %s\n", r, met }')
  [ "$ratio" = - ] || ratio="${ratio}x"
  printf '%-58s | %12s | %12s | %8s | %6s | %s\n' "$label" \
    "$(pretty "$ours_value" "${ours##* }")" "$(pretty "$peer_value" "${peer##* }")" "$ratio" "$goal" "$met"
done
if grep -q $'\terror\t' "$out/figures.tsv"; then
  echo "some benchmarks reported errors:" >&2
  awk -F'\t' '$2 == "error" { print "  " $1 }' "$out/figures.tsv" | sort -u >&2
fi
