#!/usr/bin/env bash
# The main job, on Linux and on Windows under Wine: builds the two peers, the
# command-line client and the module, starts the log server and the command
# manager in the background, sends the four commands (one block list of
# several MiB from a file, so that it goes through a spill file), shows what
# both peers received, and stops them. Then compares what the two builds put
# on the pipe, byte for byte apart from the identity's numbers.
#
#   bash scripts/demo.sh             both legs and the comparison
#   bash scripts/demo.sh --linux     the Linux leg, compared with the reference
#   bash scripts/demo.sh --windows   the Windows leg, compared with the reference
#
# The reference (tests/data/demo_saved_messages.txt) holds what the Linux
# build saved for these inputs; the test suite checks both builds against it.
# Exits 0 only when every command was sent and arrived, no body file was left
# behind and the bytes matched. Build output goes to build/demo.log; the work
# folder, with the saved messages, stays in build/demo/ until the next run.
#
# When it can (root, or unprivileged user namespaces), the demo runs in a
# private network namespace and /dev/shm (scripts/isolated.sh), so that its
# pipe names and level word do not meet those of tests or services running on
# the machine; otherwise it says so and uses the machine's own. The Windows
# leg has its own Wine prefix (build/mingw/demo-wineprefix) and wineserver,
# which hold its pipes and level word.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

legs="linux windows"
case "${1:-}" in
  "") ;;
  --linux) legs="linux" ;;
  --windows) legs="windows" ;;
  -h | --help)
    sed -n '2,24p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
    ;;
  *)
    echo "usage: bash scripts/demo.sh [--linux|--windows]" >&2
    exit 2
    ;;
esac

log=$root/build/demo.log
jobs=${CMPEXA_JOBS:-$(nproc)}
work=$root/build/demo
reference=$root/tests/data/demo_saved_messages.txt
mkdir -p "$root/build"

# One line per step; the step's own output goes to the log.
step() {
  local what=$1
  shift
  printf '  %-58s ' "$what"
  echo "==== $what" >>"$log"
  if "$@" >>"$log" 2>&1; then
    echo "ok"
  else
    echo "FAILED"
    echo "see $log" >&2
    exit 1
  fi
}

if [ -z "${CMPEXA_DEMO_INSIDE:-}" ]; then
  : >"$log"
  echo "==== preparing (build output in $log)"
  step "install what the machine lacks" bash scripts/install-deps.sh
  # The namespace has no network; everything that needs one is done above.
  if unshare --map-root-user --mount --net true 2>/dev/null ||
    { [ "$(id -u)" -eq 0 ] && unshare --mount --net true 2>/dev/null; }; then
    CMPEXA_DEMO_INSIDE=private exec bash scripts/isolated.sh bash "$0" "$@"
  fi
  export CMPEXA_DEMO_INSIDE=shared
fi
if [ "$CMPEXA_DEMO_INSIDE" = private ]; then
  echo "  (in a private network namespace and /dev/shm)"
else
  echo "  (no private namespace here: the Linux leg uses the machine's pipe names and level word)"
fi

wine_prefix=${CMPEXA_MINGW_BUILD_DIR:-$root/build/mingw}/demo-wineprefix
use_wine=""
peer_pids=""
stop_peers() {
  for pid in $peer_pids; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in $peer_pids; do wait "$pid" 2>/dev/null || true; done
  peer_pids=""
}
finish() {
  stop_peers
  if [ -n "$use_wine" ]; then WINEPREFIX="$wine_prefix" wineserver -k >/dev/null 2>&1 || true; fi
}
trap finish EXIT

# CMPEXA_BUILD_DIR and CMPEXA_MINGW_BUILD_DIR build elsewhere than the presets'
# folders (build/linux, build/mingw).
linux_dir=${CMPEXA_BUILD_DIR:-$root/build/linux}
mingw_dir=${CMPEXA_MINGW_BUILD_DIR:-$root/build/mingw}
build_in() {
  cmake --preset "$1" -B "$2" &&
    cmake --build "$2" -j "$jobs" --target cmpexa-log-server cmpexa-cmd-manager cmpexa-cmd \
      cmpexa-msg-compare
}

prepare_wine() {
  mkdir -p "$wine_prefix"
  # The wineserver starts before the prefix boots and stays up for the leg.
  wineserver -p
  WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i
}

for leg in $legs; do
  case $leg in
    linux) step "build the Linux peers, client and module" build_in linux "$linux_dir" ;;
    windows) step "build the Windows peers, client and DLL (MinGW-w64)" build_in mingw "$mingw_dir" ;;
  esac
done
# The comparison runs natively, with the Linux build's comparer.
build_comparer() {
  cmake --preset linux -B "$linux_dir" &&
    cmake --build "$linux_dir" -j "$jobs" --target cmpexa-msg-compare
}
if [[ $legs != *linux* ]]; then step "build the comparer (Linux)" build_comparer; fi
if [[ $legs == *windows* ]]; then
  use_wine=1
  export WINEPREFIX=$wine_prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  step "prepare the private Wine prefix (a minute the first time)" prepare_wine
fi

rm -rf "$work"
mkdir -p "$work"
# A block list of about 5 MiB: past the 2 MiB threshold. It goes first, as the
# message moves into its spill file at the insertion after the one that took it
# past the threshold. The test suite builds the same list.
awk 'BEGIN { for (i = 0; i < 400000; i++)
               printf "10.%d.%d.%d,", int(i / 65536) % 256, int(i / 256) % 256, i % 256 }' \
  >"$work/big-list.txt"

commands="CMPEXAV2_PUT_BLACK_LIST CMPEXAV2_PUT_TI_BLACK_LIST CMPEXAV2_PURGE_BLACK_LIST CMDHOV2_XDR_RENEW_CERT"
declare -A sent arrived
leftover=()

# Waits up to 60 s until file $1 contains the text $2.
wait_for() {
  for _ in $(seq 600); do
    if grep -qF -- "$2" "$1" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "timed out waiting for '$2' in $1" >&2
  return 1
}

# run_leg LEG: the four commands on one build. On Windows the programs run
# under Wine and are given Windows paths (Z:\...).
run_leg() {
  local leg=$1 bin exe="" runner=() dir=$work/$1
  mkdir -p "$dir/local/temp"
  path() { echo "$1"; }
  if [ "$leg" = windows ]; then
    bin=$mingw_dir/bin
    exe=.exe
    runner=(wine)
    path() { winepath -w "$1" 2>/dev/null; }
    # Large messages spill into <Local_Path>\temp.
    wine reg add 'HKLM\SOFTWARE\Corvane\Halden\service\Information' /v Local_Path /t REG_SZ \
      /d "$(path "$dir/local")" /reg:32 /f >>"$log" 2>&1
    echo "==== Windows leg, under Wine (output in $dir)"
  else
    bin=$linux_dir/bin
    # Large messages spill into <CMPEXA_LOCAL_PATH>/temp.
    export CMPEXA_LOCAL_PATH="$dir/local"
    echo "==== Linux leg (output in $dir)"
  fi

  "${runner[@]}" "$bin/cmpexa-log-server$exe" --level D --out "$(path "$dir/log-server.txt")" \
    >/dev/null 2>"$dir/log-server.err" &
  peer_pids="$peer_pids $!"
  wait_for "$dir/log-server.err" "level word set" || return 1
  "${runner[@]}" "$bin/cmpexa-cmd-manager$exe" --pipe both --max-messages 4 \
    --out "$(path "$dir/commands.jsonl")" --save "$(path "$dir/saved")" \
    >/dev/null 2>"$dir/cmd-manager.err" &
  local manager_pid=$!
  peer_pids="$peer_pids $manager_pid"
  wait_for "$dir/cmd-manager.err" "listening" || return 1

  send() {
    local command=$1
    shift
    echo "\$ cmpexa-cmd$exe $*"
    if "${runner[@]}" "$bin/cmpexa-cmd$exe" "$@" 2>>"$dir/cmd.err"; then sent[$leg:$command]=1; fi
  }
  echo "block list file: $(wc -c <"$work/big-list.txt") bytes"
  send CMPEXAV2_PUT_BLACK_LIST put-black-list "@$(path "$work/big-list.txt")" "10.0.0.1"
  send CMPEXAV2_PUT_TI_BLACK_LIST put-ti-black-list "203.0.113.7" "198.51.100.0/24"
  send CMPEXAV2_PURGE_BLACK_LIST purge-black-list
  send CMDHOV2_XDR_RENEW_CERT request-cert-renew

  # The manager ends after its four messages.
  for _ in $(seq 600); do
    kill -0 "$manager_pid" 2>/dev/null || break
    sleep 0.1
  done
  for command in $commands; do
    if grep -qF "\"command\": \"$command\"" "$dir/commands.jsonl" 2>/dev/null; then
      arrived[$leg:$command]=1
    fi
  done

  echo "-- what the command manager printed (long texts shortened here for display)"
  sed -E 's/("text": "[^"]{48})[^"]{16,}"/\1..."/g' "$dir/commands.jsonl" 2>/dev/null || true
  local left
  left=$(find "$dir/local/temp" -mindepth 1 | wc -l)
  echo "spill folder after the manager read the body file: $left file(s) left"
  [ "$left" -eq 0 ] || leftover+=("$leg")

  # The log lines of the last calls may still be on their way.
  sleep 0.5
  echo "-- what the log server printed"
  cut -c1-220 "$dir/log-server.txt" 2>/dev/null || true
  stop_peers
  cat "$dir/cmd-manager.err" "$dir/log-server.err" "$dir/cmd.err" 2>/dev/null | tr -d '\r'
  if [ "$leg" = linux ]; then unset CMPEXA_LOCAL_PATH; fi
}

for leg in $legs; do run_leg "$leg" || true; done

title() { if [ "$1" = linux ]; then echo Linux; else echo Windows; fi; }

# The comparison: both legs with each other, or one leg with the reference.
compare=$linux_dir/bin/cmpexa-msg-compare
declare -A same what
compared_ok=0
if [ "$legs" = "linux windows" ]; then
  against="Linux vs Windows"
  "$compare" "$work/linux/saved" "$work/windows/saved" >"$work/compare.txt" 2>>"$log" && compared_ok=1
else
  against="$(title "$legs") vs the Linux reference"
  "$compare" --check "$reference" "$work/$legs/saved" >"$work/compare.txt" 2>>"$log" && compared_ok=1
fi
while IFS=$'\t' read -r command verdict detail; do
  same[$command]=$verdict
  what[$command]=$detail
done <"$work/compare.txt"

mark() { if [ -n "${1:-}" ]; then echo yes; else echo NO; fi; }
echo "==== summary"
printf '%-27s' ""
for leg in $legs; do printf ' %-13s' "$(title "$leg")"; done
printf '\n%-27s' "command"
for leg in $legs; do printf ' %-13s' "sent arrived"; done
printf ' %s\n' "bytes on the pipe ($against)"
all=1
for command in $commands; do
  printf '%-27s' "$command"
  for leg in $legs; do
    printf ' %-4s %-8s' "$(mark "${sent[$leg:$command]:-}")" "$(mark "${arrived[$leg:$command]:-}")"
    [ -n "${sent[$leg:$command]:-}" ] && [ -n "${arrived[$leg:$command]:-}" ] || all=0
  done
  printf ' %s: %s\n' "${same[$command]:-missing}" "${what[$command]:-}"
done
echo "Compared: the bytes each command manager saved (--save), with the identity's tick count,"
echo "process id and thread id masked; for the spilled block list, the pipe message with the"
echo "spill file's path masked, and the body file as the manager read it."
if [ ${#leftover[@]} -gt 0 ]; then
  echo "body file left behind on: ${leftover[*]}"
  all=0
fi
[ "$compared_ok" -eq 1 ] || all=0
if [ "$all" -eq 1 ]; then
  echo "all commands arrived and the bytes matched"
else
  echo "FAILED: see above and $log"
  exit 1
fi
