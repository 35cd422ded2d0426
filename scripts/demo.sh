#!/usr/bin/env bash
# The main job, on Linux: builds the two peers and the command-line client,
# starts the log server and the command manager in the background, sends the
# four commands (one block list of several MiB from a file, so that it goes
# through a spill file), shows what both peers printed, and stops them.
# Exits 0 only when all four commands arrived.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# CMPEXA_BUILD_DIR builds elsewhere than the preset's folder (build/linux).
build_dir=${CMPEXA_BUILD_DIR:-build/linux}
echo "==== build"
cmake --preset linux -B "$build_dir" >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target cmpexa-log-server cmpexa-cmd-manager cmpexa-cmd
bin=$build_dir/bin

work=$(mktemp -d "${TMPDIR:-/tmp}/cmpexa-demo.XXXXXX")
log_pid=""
manager_pid=""
stop_peers() {
  for pid in $manager_pid $log_pid; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in $manager_pid $log_pid; do
    wait "$pid" 2>/dev/null || true
  done
  manager_pid=""
  log_pid=""
}
trap 'stop_peers; rm -rf "$work"' EXIT

# Waits up to 20 s until file $1 contains the text $2.
wait_for() {
  for _ in $(seq 200); do
    if grep -qF -- "$2" "$1" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "timed out waiting for '$2' in $1" >&2
  return 1
}

# Large messages spill into <CMPEXA_LOCAL_PATH>/temp.
export CMPEXA_LOCAL_PATH="$work/local"
mkdir -p "$CMPEXA_LOCAL_PATH/temp"

echo "==== start the log server and the command manager (output in $work)"
"$bin/cmpexa-log-server" --level D --out "$work/log-server.txt" 2>"$work/log-server.err" &
log_pid=$!
wait_for "$work/log-server.err" "level word set"
"$bin/cmpexa-cmd-manager" --pipe both --out "$work/commands.jsonl" 2>"$work/cmd-manager.err" &
manager_pid=$!
wait_for "$work/cmd-manager.err" "listening"
sleep 0.2

# A block list of about 5 MiB: past the 2 MiB threshold. It goes first, as
# the message moves into its spill file at the insertion after the one that
# took it past the threshold.
awk 'BEGIN { for (i = 0; i < 400000; i++)
               printf "10.%d.%d.%d,", int(i / 65536) % 256, int(i / 256) % 256, i % 256 }' \
  >"$work/big-list.txt"
echo "block list file: $(wc -c <"$work/big-list.txt") bytes"

echo "==== send the four commands"
sent=0
run() {
  echo "\$ cmpexa-cmd $*"
  if "$bin/cmpexa-cmd" "$@"; then sent=$((sent + 1)); fi
}
run put-black-list "@$work/big-list.txt" "10.0.0.1"
run put-ti-black-list "203.0.113.7" "198.51.100.0/24"
run purge-black-list
run request-cert-renew

arrived=0
for command in CMPEXAV2_PUT_BLACK_LIST CMPEXAV2_PUT_TI_BLACK_LIST CMPEXAV2_PURGE_BLACK_LIST \
               CMDHOV2_XDR_RENEW_CERT; do
  if wait_for "$work/commands.jsonl" "\"command\": \"$command\""; then arrived=$((arrived + 1)); fi
done

echo "==== what the command manager printed (long texts shortened here for display)"
sed -E 's/("text": "[^"]{48})[^"]{16,}"/\1..."/g' "$work/commands.jsonl"
echo "spill folder after the manager read the body file: $(ls -A "$CMPEXA_LOCAL_PATH/temp" | wc -l) file(s) left"

# The log lines of the last calls may still be on their way.
sleep 0.3
echo "==== what the log server printed"
cut -c1-220 "$work/log-server.txt"

echo "==== stop the peers"
stop_peers
cat "$work/cmd-manager.err" "$work/log-server.err"

echo "==== $sent of 4 commands reported sent, $arrived of 4 arrived"
[ "$sent" -eq 4 ] && [ "$arrived" -eq 4 ]
