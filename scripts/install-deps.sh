#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks for building and testing both
# builds; installs nothing that is already there.
set -euo pipefail

need=()
have_cmd() { command -v "$1" >/dev/null 2>&1; }
have_file() { [ -e "$1" ]; }

have_cmd cmake || need+=(cmake)
have_cmd g++ || need+=(g++)
have_cmd make || need+=(make)
have_file /usr/src/googletest/CMakeLists.txt || need+=(googletest)
have_file /usr/include/gtest/gtest.h || need+=(libgtest-dev libgmock-dev)
have_file /usr/include/benchmark/benchmark.h || need+=(libbenchmark-dev)
have_cmd x86_64-w64-mingw32-g++-posix || need+=(g++-mingw-w64-x86-64-posix)
have_cmd wine || need+=(wine wine64)
have_cmd clang++ || need+=(clang)
ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 ||
  need+=(libclang-rt-dev)
have_file /usr/include/spdlog/spdlog.h || need+=(libspdlog-dev)
# dlltool (the MSVC import library) and windres (the DLL's version resource).
have_cmd x86_64-w64-mingw32-dlltool || need+=(binutils-mingw-w64-x86-64)
have_cmd x86_64-w64-mingw32-windres || need+=(binutils-mingw-w64-x86-64)
have_cmd lld-link || need+=(lld)
# llvm-dlltool: the MSVC import library in the short import format; clang-cl
# and llvm-lib for the MSVC consumer of the CMake package in the release check.
have_cmd llvm-dlltool || need+=(llvm)
ls /usr/bin/clang-cl* >/dev/null 2>&1 || need+=(clang-tools)
# The release checks: lintian on the Debian packages, the man pages rendered,
# the systemd units verified, the logrotate snippet parsed, gdb reading the
# shipped debug file.
have_cmd lintian || need+=(lintian)
have_cmd man || need+=(man-db)
have_cmd groff || need+=(groff-base)
have_cmd col || need+=(bsdextrautils)
have_cmd systemd-analyze || need+=(systemd)
have_cmd logrotate || need+=(logrotate)
have_cmd gdb || need+=(gdb)
have_cmd dpkg-shlibdeps || need+=(dpkg-dev)
have_cmd zip || need+=(zip)
# The formatting check is pinned to one version.
have_cmd clang-format-14 || need+=(clang-format-14)
have_cmd pkg-config || need+=(pkgconf)
have_cmd dpkg-deb || need+=(dpkg)
have_cmd readelf || need+=(binutils)
# The benchmarks count the peers' system calls with it.
have_cmd strace || need+=(strace)
# The log server's --journal links libsystemd.
have_file /usr/include/systemd/sd-journal.h || need+=(libsystemd-dev)

if [ ${#need[@]} -gt 0 ]; then
  mapfile -t need < <(printf '%s\n' "${need[@]}" | sort -u)
  echo "installing: ${need[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${need[@]}"
fi
