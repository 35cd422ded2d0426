#!/usr/bin/env bash
# Builds the module of one source tree in two other folders and checks that
# the three copies are byte for byte the same (module, .debug file and, for
# Windows, the MSVC import library):
#   - a copy of the tree built alone with -DBUILD_TESTING=OFF (library and
#     tools, with nothing but the compiler and CMake: no GoogleTest, no Benchmark);
#   - a second copy, at another depth, built as a subdirectory of another
#     project (add_subdirectory), which links the module's target; there the
#     tools, the install rules and CPack stay off;
#   - the reference build folder given (the preset's build, tests and all).
# The packages (cpack, SOURCE_DATE_EPOCH set) of the first copy and of the
# reference are the same bytes too. On Linux, the README's by-hand Release
# build of the first copy gives a .debug file with line information.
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
version=$(sed -n 's/^#define CMPEXA_VERSION_STRING "\(.*\)"$/\1/p' "$reference/include/cmpexa_version.h")
if [ "$platform" = mingw ]; then
  module=libCmdApiPexaDll.dll
  toolchain=(-DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64-x86_64.cmake")
  compared=(bin/$module bin/$module.debug lib/libCmdApiPexaDll.lib)
else
  module=libCmdApiPexaDll.so.$version
  toolchain=()
  compared=(bin/$module bin/$module.debug)
fi
status=0
failed() {
  echo "FAILED: $*" >&2
  status=1
}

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

echo "==== as a subproject: no tools, no install rules, no CPack"
for tool in cmpexa-log-server cmpexa-cmd-manager cmpexa-cmd cmpexa-msg-compare; do
  if compgen -G "$work/two/host/out/cmpexa/bin/$tool*" >/dev/null; then failed "the subproject built $tool"; fi
done
cmake --install "$work/two/host/out" --prefix "$work/two/prefix" >/dev/null
if [ -n "$(find "$work/two/prefix" -type f 2>/dev/null)" ]; then
  failed "the subproject installed files: $(find "$work/two/prefix" -type f)"
fi
if compgen -G "$work/two/host/out/CPack*Config.cmake" >/dev/null ||
   compgen -G "$work/two/host/out/cmpexa/CPack*Config.cmake" >/dev/null; then
  failed "the subproject set up CPack"
fi

for file in "${compared[@]}"; do
  for other in "$work/two/host/out/cmpexa/$file" "$reference/$file"; do
    if cmp "$one/out/$file" "$other"; then
      echo "same bytes: $file in ${other%/"$file"}"
    else
      failed "$file differs between $one/out and ${other%/"$file"}"
    fi
  done
done

echo "==== the packages"
export SOURCE_DATE_EPOCH=1767225600
(cd "$one/out" && cpack -B "$work/packages-one" >/dev/null) || failed "cpack in $one/out"
(cd "$reference" && cpack -B "$work/packages-reference" >/dev/null) || failed "cpack in $reference"
packages=$(cd "$work/packages-one" && find . -maxdepth 1 -type f \( -name '*.tar.gz' -o -name '*.zip' -o -name '*.deb' \) |
  sed 's|^\./||' | sort)
[ -n "$packages" ] || failed "no packages made"
for package in $packages; do
  if cmp "$work/packages-one/$package" "$work/packages-reference/$package"; then
    echo "same bytes: $package"
  else
    failed "$package differs between $one/out and $reference"
  fi
done

if [ "$platform" = linux ]; then
  echo "==== the README's Release build: line information in the .debug file"
  cmake -S "$one" -B "$one/release" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$one/release" -j "$jobs" --target CmdApiPexaDll >/dev/null
  line=$(gdb -batch -ex 'info line cmpexaApi_putBlackList' "$one/release/bin/$module.debug" 2>&1)
  echo "$line"
  grep -q '^Line [0-9]* of "Server/NIVRA/libCmdApiPexaDll/cmpexa_CmdApiDll.cpp"' <<<"$line" ||
    failed "gdb finds no line of cmpexaApi_putBlackList in the Release build's .debug file"
fi
exit $status
