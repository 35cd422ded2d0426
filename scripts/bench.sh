#!/usr/bin/env bash
# Builds the benchmarks (linux preset), runs each figure beside its peer in
# the same program, in a private network namespace and /dev/shm, and prints
# one table: row, ours, peer, the ratio's median and min-max over the rounds,
# goal, met. The machine may be noisy, so the programs run in interleaved
# rounds (BENCH_ROUNDS, default 5; each round starts at the next program),
# each running its benchmarks BENCH_REPETITIONS times (default 2) in random
# order; a benchmark's figure in a round is the median of its runs there, a
# row's ratio is taken round by round from the two figures of the same round,
# and the table shows the median of those ratios with their min-max. Where
# a row says "paired", one benchmark times both forms in alternation (call for
# call, phase for phase or batch for batch), so that both meet the same
# machine. "met" means the median meets the goal; the rows whose worst round
# misses it are named below the table. Compare the ratios, not the times.
#   bash scripts/bench.sh            build, run, print
#   bash scripts/bench.sh --quick    smoke run: tiny sizes, one short round
#   BENCH_ROUNDS=7 BENCH_REPETITIONS=3 bash scripts/bench.sh
#   BENCH_PROGRAMS=bench_peers bash scripts/bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bin="$root/build/linux/bin"
programs=(bench_log_print bench_export bench_message_build bench_large_argument bench_cmd_manager
  bench_peers bench_send_path)
# BENCH_PROGRAMS="bench_peers bench_export" runs only those (their rows; the
# others show as not measured).
if [ -n "${BENCH_PROGRAMS:-}" ]; then read -r -a programs <<<"$BENCH_PROGRAMS"; fi
peers=(cmpexa-cmd-manager cmpexa-log-server cmpexa-bench-receiver)

if [ "${1:-}" = --quick ]; then
  export CMPEXA_BENCH_QUICK=1
  shift
fi
if [ "${1:-}" != "--run" ]; then
  if [ $# -ne 0 ]; then
    echo "usage: bash scripts/bench.sh [--quick]" >&2
    exit 2
  fi
  cmake --preset linux >/dev/null
  cmake --build --preset linux -j "${BENCH_JOBS:-4}" --target "${programs[@]}" "${peers[@]}"
  for p in "${programs[@]}"; do
    [ -x "$bin/$p" ] || { echo "bench.sh: $p was not built (libbenchmark-dev missing?)" >&2; exit 1; }
  done
  out=$(mktemp -d "${TMPDIR:-/tmp}/cmpexa-bench.XXXXXX")
  trap 'rm -rf "$out"' EXIT
  bash scripts/isolated.sh bash "$root/scripts/bench.sh" --run "$out"
  exit $?
fi

# ---- inside the private namespace -------------------------------------------
out=$2
if [ -n "${CMPEXA_BENCH_QUICK:-}" ]; then
  rounds=${BENCH_ROUNDS:-1}
  repetitions=${BENCH_REPETITIONS:-1}
  min_time=(--benchmark_min_time=0.01)
else
  rounds=${BENCH_ROUNDS:-5}
  repetitions=${BENCH_REPETITIONS:-2}
  min_time=()
fi
filter_of() {
  case $1 in
    bench_message_build) echo '/1024$' ;;
    # The single-form runs are there for tracing, not for the table.
    bench_send_path) echo '^BM_SendPath(BesideRawClient|FullBacklog)/' ;;
    *) echo '.' ;;
  esac
}
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
started=$(date -u +%H:%M:%S)
n=${#programs[@]}
status=0
for ((r = 1; r <= rounds; r++)); do
  for ((i = 0; i < n; i++)); do
    p=${programs[$(((i + r - 1) % n))]}
    echo "round $r/$rounds: $p" >&2
    if ! "$bin/$p" --benchmark_filter="$(filter_of "$p")" "${min_time[@]}" \
      --benchmark_repetitions="$repetitions" --benchmark_enable_random_interleaving=true \
      --benchmark_out="$out/$p.$r.json" --benchmark_out_format=json >"$out/$p.$r.log" 2>&1; then
      echo "bench.sh: $p failed in round $r:" >&2
      tail -5 "$out/$p.$r.log" >&2
      status=1
    fi
  done
done

# Each run's figures, one "name<TAB>key<TAB>round<TAB>value" line each: the
# time per iteration in ns, and the counters the rows use; the labels (what
# the system-call rows found, call by call) go to labels.tsv.
for f in "$out"/*.json; do
  r=${f%.json}
  r=${r##*.}
  awk -v round="$r" -v labels="$out/labels.tsv" '
    function unquote(s) { gsub(/^[ \t]*"|"[ \t]*,?[ \t]*$/, "", s); return s }
    /^ *"benchmarks":/ { inlist = 1 }
    !inlist { next }
    /^ *"name":/ { split($0, kv, ": "); name = unquote(kv[2]); failed = 0; next }
    /^ *"error_occurred": *true/ { failed = 1; print name "\terror\t" round "\t1" }
    /^ *"label":/ { sub(/^ *"label": *"/, ""); sub(/",?$/, ""); print name "\t" round "\t" $0 >labels }
    /^ *"time_unit":/ {
      split($0, kv, ": "); unit = unquote(kv[2])
      scale = unit == "us" ? 1e3 : unit == "ms" ? 1e6 : unit == "s" ? 1e9 : 1
      if (!failed && real != "") print name "\ttime_ns\t" round "\t" real * scale
      real = ""; next
    }
    /^ *"real_time":/ { split($0, kv, ": "); real = kv[2]; sub(/,$/, "", real); next }
    /^ *"[A-Za-z_]+": *-?[0-9.]+(e[-+]?[0-9]+)?,?$/ {
      split($0, kv, ": "); key = unquote(kv[1]); value = kv[2]; sub(/,$/, "", value)
      if (!failed && key ~ /^(calls_per_s|msgs_per_s|raw_msgs_per_s|syscalls_per_msg|ours_ns|peer_ns|ours_vcsw|peer_vcsw|rss_[a-z_]+_MiB|data_MiB|element_MiB)$/)
        print name "\t" key "\t" round "\t" value
    }
  ' "$f"
done >"$out/figures.tsv"
touch "$out/labels.tsv"

# Rows: label | ours (benchmark key) | peer (benchmark key, or -) | how | goal.
#   time: ratio = ours / peer, met when the ratio <= goal
#   rate: ratio = peer / ours (a rate is inverse time), met when the ratio <= goal
#   abs:  the figure is ours itself, met when ours <= goal (a peer is shown for scale)
#   info: the ratio, no goal
rows=(
  "a filtered LogPrint('D') vs bare relaxed load|BM_FilteredLogPrint time_ns|BM_RelaxedLoad32 time_ns|time|3"
  "a filtered LogPrint('D') vs spdlog disabled call|BM_FilteredLogPrint time_ns|BM_SpdlogDisabled time_ns|time|1"
  "a filtered LogPrint('D') vs spdlog should_log|BM_FilteredLogPrint time_ns|BM_SpdlogShouldLog time_ns|info|-"
  "b LogPrint delivered vs raw, draining receiver (paired)|BM_LogPrintDelivered/draining/real_time ours_ns|BM_LogPrintDelivered/draining/real_time peer_ns|time|1.1"
  "b LogPrint delivered vs raw, cmpexa-log-server (paired)|BM_LogPrintDelivered/log_server/real_time ours_ns|BM_LogPrintDelivered/log_server/real_time peer_ns|time|1.1"
  "c putBlackList logs filtered, 1 thread (paired)|BM_PutBlackListLogsFiltered/real_time/threads:1 ours_ns|BM_PutBlackListLogsFiltered/real_time/threads:1 peer_ns|time|1.1"
  "c putBlackList logs filtered, 4 threads (paired)|BM_PutBlackListLogsFiltered/real_time/threads:4 ours_ns|BM_PutBlackListLogsFiltered/real_time/threads:4 peer_ns|time|1.1"
  "c putBlackList logs filtered, 16 threads (paired)|BM_PutBlackListLogsFiltered/real_time/threads:16 ours_ns|BM_PutBlackListLogsFiltered/real_time/threads:16 peer_ns|time|1.1"
  "c putBlackList logs filtered, 64 threads (paired)|BM_PutBlackListLogsFiltered/real_time/threads:64 ours_ns|BM_PutBlackListLogsFiltered/real_time/threads:64 peer_ns|time|1.1"
  "d putBlackList every level logged, draining (paired)|BM_PutBlackListEveryLevelLogged/draining/real_time ours_ns|BM_PutBlackListEveryLevelLogged/draining/real_time peer_ns|time|1.1"
  "d putBlackList every level logged, log server (paired)|BM_PutBlackListEveryLevelLogged/log_server/real_time ours_ns|BM_PutBlackListEveryLevelLogged/log_server/real_time peer_ns|time|1.1"
  "c send path vs raw, 1 thread (paired)|BM_SendPathBesideRawClient/real_time/threads:1 ours_ns|BM_SendPathBesideRawClient/real_time/threads:1 peer_ns|time|1.1"
  "c send path vs raw, 64 threads (paired)|BM_SendPathBesideRawClient/real_time/threads:64 ours_ns|BM_SendPathBesideRawClient/real_time/threads:64 peer_ns|time|1.1"
  "c send path vs raw, 64 threads, full backlog (paired)|BM_SendPathFullBacklog/real_time/threads:64 ours_ns|BM_SendPathFullBacklog/real_time/threads:64 peer_ns|time|1.1"
  "c ... its voluntary switches per call, 64 threads|BM_SendPathBesideRawClient/real_time/threads:64 ours_vcsw|BM_SendPathBesideRawClient/real_time/threads:64 peer_vcsw|info|-"
  "c ... its voluntary switches per call, full backlog|BM_SendPathFullBacklog/real_time/threads:64 ours_vcsw|BM_SendPathFullBacklog/real_time/threads:64 peer_vcsw|info|-"
  "e message build 2x1 KiB, ns (goal: ours <= 500)|BM_BuildBlockListMessage/1024 time_ns|BM_MemcpyLimit/1024 time_ns|abs|500"
  "f 100 MiB first argument, whole call vs write()|BM_LargeFirstArgument/iterations:5/real_time time_ns|BM_Write100MiB/iterations:5/real_time time_ns|time|1.3"
  "f RSS added above the caller's data, MiB|BM_LargeFirstArgument/iterations:5/real_time rss_added_MiB|BM_Write100MiB/iterations:5/real_time rss_added_MiB|abs|4"
  "g cmd-manager, 100 MiB IP-list body vs read+write+unlink|BM_CmdManagerDecodesBodyFile/ip_list/iterations:3/manual_time time_ns|BM_ReadWriteUnlink/ip_list/iterations:3/real_time time_ns|time|1.5"
  "g cmd-manager, 100 MiB all-'a' body vs read+write+unlink|BM_CmdManagerDecodesBodyFile/all_a/iterations:3/manual_time time_ns|BM_ReadWriteUnlink/all_a/iterations:3/real_time time_ns|time|1.5"
  "g cmd-manager peak RSS above idle, MiB (IP-list body)|BM_CmdManagerDecodesBodyFile/ip_list/iterations:3/manual_time rss_above_idle_MiB|-|abs|16"
  "g cmd-manager peak RSS above idle, MiB (all-'a' body)|BM_CmdManagerDecodesBodyFile/all_a/iterations:3/manual_time rss_above_idle_MiB|-|abs|16"
  "g cmd-manager peak RSS above idle, MiB (40 MiB IP-list body)|BM_CmdManagerDecodesBodyFile/ip_list_40MiB/iterations:3/manual_time rss_above_idle_MiB|-|abs|16"
  "h log server text, 1 client thread (msgs/s)|BM_MessageRate/log_text/1/manual_time msgs_per_s|BM_MessageRate/log_text/1/manual_time raw_msgs_per_s|rate|1.3"
  "h log server text, 4 client threads (msgs/s)|BM_MessageRate/log_text/4/manual_time msgs_per_s|BM_MessageRate/log_text/4/manual_time raw_msgs_per_s|rate|1.3"
  "h log server text, 16 client threads (msgs/s)|BM_MessageRate/log_text/16/manual_time msgs_per_s|BM_MessageRate/log_text/16/manual_time raw_msgs_per_s|rate|1.3"
  "h log server --json, 1 client thread (msgs/s)|BM_MessageRate/log_json/1/manual_time msgs_per_s|BM_MessageRate/log_json/1/manual_time raw_msgs_per_s|rate|1.5"
  "h log server --json, 4 client threads (msgs/s)|BM_MessageRate/log_json/4/manual_time msgs_per_s|BM_MessageRate/log_json/4/manual_time raw_msgs_per_s|rate|1.5"
  "h log server --json, 16 client threads (msgs/s)|BM_MessageRate/log_json/16/manual_time msgs_per_s|BM_MessageRate/log_json/16/manual_time raw_msgs_per_s|rate|1.5"
  "h cmd-manager, 1 client thread (msgs/s)|BM_MessageRate/cmd_manager/1/manual_time msgs_per_s|BM_MessageRate/cmd_manager/1/manual_time raw_msgs_per_s|rate|1.3"
  "h cmd-manager, 4 client threads (msgs/s)|BM_MessageRate/cmd_manager/4/manual_time msgs_per_s|BM_MessageRate/cmd_manager/4/manual_time raw_msgs_per_s|rate|1.3"
  "h cmd-manager, 16 client threads (msgs/s)|BM_MessageRate/cmd_manager/16/manual_time msgs_per_s|BM_MessageRate/cmd_manager/16/manual_time raw_msgs_per_s|rate|1.3"
  "i log server system calls per message, 1 thread|BM_SystemCalls/log_text/1/iterations:1 syscalls_per_msg|BM_SystemCalls/raw/1/iterations:1 syscalls_per_msg|abs|6"
  "i log server system calls per message, 4 threads|BM_SystemCalls/log_text/4/iterations:1 syscalls_per_msg|BM_SystemCalls/raw/4/iterations:1 syscalls_per_msg|abs|6"
  "i log server system calls per message, 16 threads|BM_SystemCalls/log_text/16/iterations:1 syscalls_per_msg|BM_SystemCalls/raw/16/iterations:1 syscalls_per_msg|abs|6"
  "i cmd-manager system calls per message, 1 thread|BM_SystemCalls/cmd_manager/1/iterations:1 syscalls_per_msg|BM_SystemCalls/raw/1/iterations:1 syscalls_per_msg|abs|6"
  "i cmd-manager system calls per message, 4 threads|BM_SystemCalls/cmd_manager/4/iterations:1 syscalls_per_msg|BM_SystemCalls/raw/4/iterations:1 syscalls_per_msg|abs|6"
  "i cmd-manager system calls per message, 16 threads|BM_SystemCalls/cmd_manager/16/iterations:1 syscalls_per_msg|BM_SystemCalls/raw/16/iterations:1 syscalls_per_msg|abs|6"
)
printf '%s\n' "${rows[@]}" >"$out/rows.txt"

# The table. A benchmark's figure in a round is the median of its runs in
# that round; a row's ratio (or, for abs, its figure) is taken per round.
awk -F'\t' -v rowsfile="$out/rows.txt" '
  function median(list, m,    i, j, x, a) {
    for (i = 1; i <= m; i++) a[i] = list[i]
    for (i = 2; i <= m; i++) { x = a[i]; j = i - 1; while (j > 0 && a[j] > x) { a[j + 1] = a[j]; j-- } a[j + 1] = x }
    return (m % 2) ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2
  }
  function pretty(v, key) {
    if (key == "time_ns" || key ~ /_ns$/) {
      if (v >= 1e9) return sprintf("%.3g s", v / 1e9)
      if (v >= 1e6) return sprintf("%.3g ms", v / 1e6)
      if (v >= 1e3) return sprintf("%.3g us", v / 1e3)
      return sprintf("%.3g ns", v)
    }
    if (key ~ /_per_s$/) return sprintf("%.3gk/s", v / 1e3)
    return sprintf("%.4g", v)
  }
  { k = $1 SUBSEP $2 SUBSEP $3; n[k]++; v[k, n[k]] = $4 + 0; if (!($3 in seen)) { seen[$3] = 1; rounds[++nr] = $3 } }
  END {
    for (k in n) {
      m = n[k]; for (i = 1; i <= m; i++) l[i] = v[k, i]
      fig[k] = median(l, m)
    }
    line = sprintf("%-56s | %11s | %11s | %-22s | %5s | %s", "row", "ours", "peer", "ratio: median (min-max)", "goal", "met")
    print line; s = line; gsub(/./, "-", s); print s
    while ((getline row <rowsfile) > 0) {
      split(row, f, "|"); label = f[1]; how = f[4]; goal = f[5]
      on = f[2]; sub(/ [^ ]*$/, "", on); ok_ = f[2]; sub(/.* /, "", ok_)
      pn = f[3]; sub(/ [^ ]*$/, "", pn); pk = f[3]; sub(/.* /, "", pk)
      c = 0; co = 0; cp = 0; delete os; delete ps; delete rs
      for (i = 1; i <= nr; i++) {
        r = rounds[i]; ho = ((on, ok_, r) in fig); hp = ((pn, pk, r) in fig)
        if (ho) os[++co] = fig[on, ok_, r]
        if (hp) ps[++cp] = fig[pn, pk, r]
        if (how == "abs" && ho) { rs[++c] = fig[on, ok_, r]; continue }
        if (!ho || !hp) continue
        o = fig[on, ok_, r]; p = fig[pn, pk, r]
        if (how == "rate") { if (o > 0) rs[++c] = p / o } else if (p > 0) rs[++c] = o / p
      }
      ours = co ? pretty(median(os, co), ok_) : "n/a"
      peer = cp ? pretty(median(ps, cp), pk) : (pn == "-" ? "-" : "n/a")
      if (c == 0) {
        printf "%-56s | %11s | %11s | %-22s | %5s | %s\n", label, ours, peer, "-", goal, "no (not measured)"
        missing[++nm] = label; continue
      }
      med = median(rs, c); lo = rs[1]; hi = rs[1]
      for (i = 2; i <= c; i++) { if (rs[i] < lo) lo = rs[i]; if (rs[i] > hi) hi = rs[i] }
      unit = (how == "abs") ? "" : "x"
      spread = (how == "abs") ? sprintf("%.4g (%.4g-%.4g)", med, lo, hi) : sprintf("%.3f%s (%.2f-%.2f)", med, unit, lo, hi)
      if (how == "info") met = "-"
      else { met = (med <= goal + 0) ? "yes" : "no"; if (hi > goal + 0) worst[++nw] = sprintf("%s (worst %.3g%s, goal %s)", label, hi, unit, goal) }
      printf "%-56s | %11s | %11s | %-22s | %5s | %s\n", label, ours, peer, spread, goal, met
    }
    print ""
    printf "rounds: %d\n", nr
    if (nw) { print "rows whose worst round misses the goal:"; for (i = 1; i <= nw; i++) print "  " worst[i] }
    else print "every row with a goal meets it in every round."
  }' "$out/figures.tsv"

# What the system-call rows counted, call by call (per message, the last round).
if [ -s "$out/labels.tsv" ]; then
  echo
  echo "system calls per message, by call (round $rounds):"
  awk -F'\t' -v r="$rounds" '$1 ~ /^BM_SystemCalls\/.*\/iterations:1$/ && $2 == r { sub(/\/iterations:1$/, "", $1); last[$1] = $3 }
    END { for (k in last) printf "  %-30s %s\n", k, last[k] }' "$out/labels.tsv" | sort -t/ -k2,2 -k3n
fi
if grep -q $'\terror\t' "$out/figures.tsv"; then
  echo "some benchmarks reported errors:" >&2
  awk -F'\t' '$2 == "error" { print "  " $1 }' "$out/figures.tsv" | sort -u >&2
  status=1
fi
echo
echo "started $started UTC, load average $load_before; ended $(date -u +%H:%M:%S) UTC, load average $(cut -d' ' -f1-3 /proc/loadavg)"
exit $status
