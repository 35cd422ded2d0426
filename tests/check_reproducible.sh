#!/usr/bin/env bash
# Builds the module of one source tree in two other folders and checks that
# the three copies are byte for byte the same (module and .debug file):
#   - a copy of the tree built alone with -DBUILD_TESTING=OFF (library and
#     tools, with nothing but the compiler and CMake: no GoogleTest, no Benchmark);
#   - a second copy, at another depth, built as a subdirectory of another
#     project (add_subdirectory), which links the module's target;
#   - the reference build folder given (the preset's build, tests and all).
#
#   check_reproducible.sh linux|mingw SOURCE_DIR REFERENCE_BUILD_DIR
set -euo pipefail

platform=$1
src=$(cd "$2" && pwd)
reference=$(cd "$3" && pwd)
jobs=${CMPEXA_JOBS:-$(nproc)}

work=$(mktemp -d "${TMPDIR:-/tmp}/cmpexa-repro.XXXXXX")
trap 'rm -rf "$work"' EXIT

args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMPEXA_WERROR=ON)
if [ "$platform" = mingw ]; then
  module=libCmdApiPexaDll.dll
  toolchain=(-DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64-x86_64.cmake")
else
  version=$(sed -n 's/^#define CMPEXA_VERSION_STRING "\(.*\)"$/\1/p' "$reference/include/cmpexa_version.h")
  module=libCmdApiPexaDll.so.$version
  toolchain=()
fi

copy_tree() {  # destination
  mkdir -p "$1"
  tar -C "$src" --exclude=./build --exclude=./.git -cf - . | tar -C "$1" -xf -
}

echo "==== a copy built alone, without tests"
one=$work/one/src
copy_tree "$one"
cmake -S "$one" -B "$one/out" "${args[@]}" "${toolchain[@]}" -DBUILD_TESTING=OFF >/dev/null
for package in GTest benchmark; do
  if grep -q "^${package}_DIR:" "$one/out/CMakeCache.txt"; then
    echo "FAILED: a build without tests looked for $package" >&2
    exit 1
  fi
done
cmake --build "$one/out" -j "$jobs" >/dev/null

echo "==== a copy built as a subdirectory of another project"
two=$work/two/a/deeper/folder/src
copy_tree "$two"
mkdir -p "$work/two/host"
cat >"$work/two/host/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(host LANGUAGES C CXX)
add_subdirectory("$two" cmpexa)
add_executable(host host.c)
target_link_libraries(host PRIVATE CmdApiPexaDll::CmdApiPexaDll)
EOF
printf '#include "cmpexa_api.h"\nint main(void) { return cmpexaApi_requestCertRenew() ? 0 : 1; }\n' \
  >"$work/two/host/host.c"
cmake -S "$work/two/host" -B "$work/two/host/out" "${args[@]}" "${toolchain[@]}" >/dev/null
cmake --build "$work/two/host/out" -j "$jobs" >/dev/null

status=0
for file in "$module" "$module.debug"; do
  for other in "$work/two/host/out/cmpexa/bin/$file" "$reference/bin/$file"; do
    if cmp "$one/out/bin/$file" "$other"; then
      echo "same bytes: $file in ${other%/bin/*}"
    else
      echo "FAILED: $file differs between $one/out and ${other%/bin/*}" >&2
      status=1
    fi
  done
done
exit $status
