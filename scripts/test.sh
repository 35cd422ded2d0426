#!/usr/bin/env bash
# Builds and tests everything: the formatting, the Linux build, the same with
# AddressSanitizer and UndefinedBehaviorSanitizer, the threaded tests under
# ThreadSanitizer, the Windows build under Wine, that both modules (and the
# MSVC import library, and every package) build to the same bytes in other
# folders, a smoke run of the benchmarks, and bounded fuzz runs of the message
# reader.
# The linux and mingw test runs include the release checks (installed tree,
# packages and lintian, manual pages, systemd units, examples built against
# the installed package).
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

echo "==== format: every C and C++ file against .clang-format (clang-format-14)"
if cmake -DROOT="$root" -P tests/check_format.cmake; then summary+=("format: passed"); else summary+=("format: FAILED"); status=1; fi

# Builds the module in two other folders and compares it with the preset's.
check_reproducible() {
  echo "==== $1: reproducible module"
  if CMPEXA_JOBS=$jobs timeout -k 10 1800 bash tests/check_reproducible.sh "$1" "$root" "$root/build/$1"; then
    summary+=("$1 reproducible: passed")
  else
    summary+=("$1 reproducible: FAILED"); status=1
  fi
}

run_preset linux
check_reproducible linux
# Every benchmark still runs (tiny sizes, one short round; no figure judged).
echo "==== bench: smoke run"
if timeout -k 10 600 bash scripts/bench.sh --quick; then summary+=("bench smoke: passed"); else summary+=("bench smoke: FAILED"); status=1; fi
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
check_reproducible mingw

echo "==== fuzz: build and bounded runs"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
if bash scripts/run-fuzz.sh "${CMPEXA_FUZZ_SECONDS:-45}"; then summary+=("fuzz: passed"); else summary+=("fuzz: FAILED"); status=1; fi

echo "==== summary"
printf '%s\n' "${summary[@]}"
exit $status
