#!/usr/bin/env bash
# Builds and tests everything: the Linux build, the same with AddressSanitizer
# and UndefinedBehaviorSanitizer, the threaded tests under ThreadSanitizer, the
# Windows build under Wine, and bounded fuzz runs of the message reader.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh

jobs=$(nproc)
status=0
summary=()

run_preset() {
  local p=$1
  echo "==== $p: configure and build"
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p" -j "$jobs"
  echo "==== $p: test"
  # A bound on the whole run: a test program that leaves a process holding
  # its output would otherwise keep ctest waiting.
  if timeout -k 10 1800 ctest --preset "$p"; then summary+=("$p: passed"); else summary+=("$p: FAILED"); status=1; fi
}

wine_prefix="$root/build/mingw/wineprefix"
stop_wine() { WINEPREFIX="$wine_prefix" wineserver -k >/dev/null 2>&1 || true; }
trap stop_wine EXIT

run_preset linux
run_preset linux-sanitize
run_preset linux-tsan

mkdir -p "$wine_prefix"
echo "==== mingw: preparing the Wine prefix"
# A wineserver that stays up saves its start (and its shutdown) in every test
# program. It is started before the prefix boots, so that the boot, not a test
# program whose output ctest reads, starts Wine's own services.
WINEPREFIX="$wine_prefix" wineserver -p >/dev/null 2>&1 || true
WINEPREFIX="$wine_prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i >/dev/null 2>&1 || true
run_preset mingw
stop_wine

if [ -f fuzz/CMakeLists.txt ]; then
  echo "==== fuzz: build and bounded runs"
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$jobs"
  if bash scripts/run-fuzz.sh "${CMPEXA_FUZZ_SECONDS:-60}"; then summary+=("fuzz: passed"); else summary+=("fuzz: FAILED"); status=1; fi
fi

echo "==== summary"
printf '%s\n' "${summary[@]}"
exit $status
