#!/usr/bin/env bash
# What a user of a release gets, checked from a build folder:
#   - `cmake --install` into a fresh prefix gives exactly the files listed below;
#   - the module's identity: SONAME and the four versioned symbols (Linux), the
#     four exports with ordinals 1-4, no timestamp and the version resource
#     (Windows), a debug link to its .debug file (both);
#   - no installed binary holds a folder of the build machine;
#   - the public header compiles as C89, C99 and C++, warning-free;
#   - the examples build against the installed package (CMake's find_package
#     and pkg-config; on Windows MinGW against the .dll.a and lld-link against
#     the .lib) and run against the installed command manager (Windows ones
#     under Wine), and the example reports a failed call.
#
#   check_release.sh linux|windows SOURCE_DIR BUILD_DIR CONFIG
# Windows: WINE names the emulator; WINEPREFIX and WINEDEBUG come from ctest.
set -euo pipefail

platform=$1
src=$(cd "$2" && pwd)
build=$(cd "$3" && pwd)
config=$4
version=$(sed -n 's/^#define CMPEXA_VERSION_STRING "\(.*\)"$/\1/p' "$build/include/cmpexa_version.h")
major=${version%%.*}

work=$(mktemp -d "${TMPDIR:-/tmp}/cmpexa-release.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}
step() { echo "==== $*"; }

prefix=$work/prefix
step "install into $prefix"
cmake --install "$build" --prefix "$prefix" --config "$config" >/dev/null

# ---- the installed tree ---------------------------------------------------
config_lower=$(echo "$config" | tr '[:upper:]' '[:lower:]')
expected=(
  "include/cmpexa_api.h"
  "include/cmpexa_export.h"
  "include/cmpexa_version.h"
  "lib/cmake/CmdApiPexaDll/CmdApiPexaDllConfig.cmake"
  "lib/cmake/CmdApiPexaDll/CmdApiPexaDllConfigVersion.cmake"
  "lib/cmake/CmdApiPexaDll/CmdApiPexaDllTargets.cmake"
  "lib/cmake/CmdApiPexaDll/CmdApiPexaDllTargets-$config_lower.cmake"
  "lib/pkgconfig/CmdApiPexaDll.pc"
  "share/doc/libCmdApiPexaDll/README.md"
)
if [ "$platform" = linux ]; then
  exe=""
  expected+=(
    "bin/cmpexa-cmd" "bin/cmpexa-cmd-manager" "bin/cmpexa-log-server"
    "lib/libCmdApiPexaDll.so" "lib/libCmdApiPexaDll.so.$major" "lib/libCmdApiPexaDll.so.$version"
    "lib/libCmdApiPexaDll.so.$version.debug"
  )
  module=$prefix/lib/libCmdApiPexaDll.so.$version
else
  exe=.exe
  expected+=(
    "bin/cmpexa-cmd.exe" "bin/cmpexa-cmd-manager.exe" "bin/cmpexa-log-server.exe"
    "bin/libCmdApiPexaDll.dll" "bin/libCmdApiPexaDll.dll.debug"
    "lib/libCmdApiPexaDll.dll.a" "lib/libCmdApiPexaDll.lib" "lib/libCmdApiPexaDll.def"
  )
  module=$prefix/bin/libCmdApiPexaDll.dll
fi
step "installed files"
(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort) >"$work/got.txt"
printf '%s\n' "${expected[@]}" | LC_ALL=C sort >"$work/want.txt"
if ! diff -u "$work/want.txt" "$work/got.txt"; then fail "the installed tree differs from the list"; fi

# ---- the module -------------------------------------------------------------
step "the module: $(basename "$module")"
if [ "$platform" = linux ]; then
  soname=$(readelf -d "$module" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
  [ "$soname" = "libCmdApiPexaDll.so.$major" ] || fail "SONAME is '$soname'"
  [ "$(readlink "$prefix/lib/libCmdApiPexaDll.so.$major")" = "libCmdApiPexaDll.so.$version" ] ||
    fail "libCmdApiPexaDll.so.$major does not link to libCmdApiPexaDll.so.$version"
  [ "$(readlink "$prefix/lib/libCmdApiPexaDll.so")" = "libCmdApiPexaDll.so.$major" ] ||
    fail "libCmdApiPexaDll.so does not link to libCmdApiPexaDll.so.$major"
  # Every defined dynamic symbol: the four functions under the one version
  # node, and the node's own name.
  readelf --dyn-syms -W "$module" | awk '$7 != "UND" && $8 != "" && NR > 3 { print $4, $5, $8 }' |
    LC_ALL=C sort >"$work/symbols.txt"
  node=LIBCMDAPIPEXADLL_1.0
  printf '%s\n' "FUNC GLOBAL cmpexaApi_purgeBlackList@@$node" "FUNC GLOBAL cmpexaApi_putBlackList@@$node" \
    "FUNC GLOBAL cmpexaApi_putTiBlackList@@$node" "FUNC GLOBAL cmpexaApi_requestCertRenew@@$node" \
    "OBJECT GLOBAL $node" | LC_ALL=C sort >"$work/symbols-want.txt"
  diff -u "$work/symbols-want.txt" "$work/symbols.txt" || fail "the dynamic symbol table"
  for tool in cmpexa-cmd cmpexa-cmd-manager cmpexa-log-server; do
    runpath=$(readelf -d "$prefix/bin/$tool" | sed -n 's/.*Library runpath: \[\(.*\)\]/\1/p')
    [ "$runpath" = '$ORIGIN/../lib:$ORIGIN' ] || fail "$tool's run path is '$runpath'"
  done
  debuglink=$(readelf --string-dump=.gnu_debuglink "$module" | sed -n 's/.*\] *\(.*\.debug\)$/\1/p')
  [ "$debuglink" = "libCmdApiPexaDll.so.$version.debug" ] || fail "debug link '$debuglink'"
  if readelf -S "$module" | grep -q '\.debug_info'; then fail "the module is not stripped"; fi
else
  objdump=x86_64-w64-mingw32-objdump
  $objdump -p "$module" >"$work/pe.txt"
  grep -q 'Time/Date.*Thu Jan  1 00:00:00 1970' "$work/pe.txt" || fail "the PE header carries a build time"
  # Export table: "[   0] +base[   1] ... " rows, then the names in order.
  sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' "$work/pe.txt" | sed -n 's/.*\] \(cmpexaApi_.*\)/\1/p' \
    >"$work/exports.txt"
  printf '%s\n' cmpexaApi_purgeBlackList cmpexaApi_putBlackList cmpexaApi_putTiBlackList \
    cmpexaApi_requestCertRenew >"$work/exports-want.txt"
  diff -u "$work/exports-want.txt" "$work/exports.txt" || fail "the export table"
  [ "$(grep -c '+base\[' "$work/pe.txt")" = 4 ] || fail "not exactly four exports"
  x86_64-w64-mingw32-windres -i "$module" -O rc >"$work/version.rc"
  rcversion=${version//./, }
  for want in "FILEVERSION $rcversion, 0" "PRODUCTVERSION $rcversion, 0" \
              "\"FileVersion\", \"$version\"" "\"ProductVersion\", \"$version\"" \
              "\"OriginalFilename\", \"libCmdApiPexaDll.dll\"" "\"FileDescription\", \""; do
    grep -qF "$want" "$work/version.rc" || fail "the version resource lacks $want"
  done
  $objdump -h "$module" | grep -q '\.gnu_debuglink' || fail "no debug link"
  if $objdump -h "$module" | grep -q '\.debug_info'; then fail "the DLL is not stripped"; fi
  # Both import libraries name the four functions.
  for lib in libCmdApiPexaDll.dll.a libCmdApiPexaDll.lib; do
    n=$(x86_64-w64-mingw32-nm "$prefix/lib/$lib" | grep -c ' T cmpexaApi_\| I __imp_cmpexaApi_' || true)
    [ "$n" -ge 4 ] || fail "$lib names $n of the four functions"
  done
fi

step "no build-machine path in the installed binaries"
binaries=("$module" "$prefix/bin/cmpexa-cmd$exe" "$prefix/bin/cmpexa-cmd-manager$exe"
          "$prefix/bin/cmpexa-log-server$exe")
(IFS=';'; cmake "-DFILES=${binaries[*]}" "-DPATHS=$src;$build" -P "$src/tests/check_no_build_paths.cmake") ||
  fail "build-machine paths"

# ---- the header and the examples ------------------------------------------------
if [ "$platform" = linux ]; then
  cc=cc
  cxx=c++
else
  cc=x86_64-w64-mingw32-gcc-posix
  cxx=x86_64-w64-mingw32-g++-posix
fi
step "the header as C89, C99 and C++"
printf '#include "cmpexa_api.h"\nint main(void) { return cmpexaApi_purgeBlackList() ? 0 : 1; }\n' >"$work/h.c"
for std in c89 c99; do
  $cc -std=$std -Wall -Wextra -pedantic -Werror -I"$prefix/include" -c "$work/h.c" -o "$work/h-$std.o" ||
    fail "the header as $std"
done
$cxx -x c++ -std=c++11 -Wall -Wextra -pedantic -Werror -I"$prefix/include" -c "$work/h.c" -o "$work/h-cxx.o" ||
  fail "the header as C++"

step "the example through find_package"
cmake_args=(-DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release
            "-DCMAKE_C_FLAGS=-Wall -Wextra -pedantic -Werror")
if [ "$platform" = windows ]; then
  cmake_args+=(-DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64-x86_64.cmake")
fi
cmake -S "$src/examples" -B "$work/example-cmake" "${cmake_args[@]}" >/dev/null &&
  cmake --build "$work/example-cmake" >/dev/null || fail "building the example with find_package"

step "the example through pkg-config"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
pc_flags=$(pkg-config --cflags --libs CmdApiPexaDll)
[ "$(pkg-config --modversion CmdApiPexaDll)" = "$version" ] || fail "pkg-config's version"
extra=()
# A prefix outside the loader's path needs a run path, as any host's would.
if [ "$platform" = linux ]; then extra=(-Wl,-rpath,"$prefix/lib"); else extra=(-static-libgcc); fi
# shellcheck disable=SC2086
$cc -std=c99 -Wall -Wextra -pedantic -Werror "$src/examples/send_block_list.c" $pc_flags "${extra[@]}" \
  -o "$work/example-pc$exe" || fail "building the example with pkg-config"

examples=("$work/example-cmake/send_block_list$exe" "$work/example-pc$exe")
if [ "$platform" = windows ]; then
  step "the .lib with lld-link"
  # No MSVC headers or C runtime here: a probe without the C library, linked
  # by lld-link against the MSVC import library and MinGW's kernel32.
  if command -v lld-link >/dev/null && command -v clang >/dev/null; then
    clang --target=x86_64-pc-windows-msvc -ffreestanding -std=c99 -Wall -Wextra -pedantic -Werror \
      -I"$prefix/include" -c "$src/tests/msvc_link_probe.c" -o "$work/probe.obj" &&
      lld-link -nologo -nodefaultlib -entry:ProbeMain -subsystem:console "$work/probe.obj" \
        "$prefix/lib/libCmdApiPexaDll.lib" /usr/x86_64-w64-mingw32/lib/libkernel32.a \
        -out:"$work/example-msvc.exe" || fail "linking against libCmdApiPexaDll.lib with lld-link"
    examples+=("$work/example-msvc.exe")
  else
    fail "clang and lld-link are needed for the .lib check"
  fi
fi

# ---- running them ----------------------------------------------------------------
launcher=()
[ "$platform" = linux ] || launcher=(env "WINEPATH=$prefix/bin" "$WINE")
run() { "${launcher[@]}" "$@"; }

wait_for() {  # file, text: up to 30 s
  for _ in $(seq 300); do
    if grep -qF -- "$2" "$1" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

step "the examples against the installed command manager"
n=${#examples[@]}
# Bounded: a message that never comes must not hold the test.
timeout 120 "${launcher[@]}" "$prefix/bin/cmpexa-cmd-manager$exe" --pipe pexa --max-messages "$n" --out "$work/commands.jsonl" \
  2>"$work/manager.err" &
pids+=($!)
manager=$!
wait_for "$work/manager.err" "listening" || fail "the command manager did not start: $(cat "$work/manager.err")"
for i in "${!examples[@]}"; do
  rc=0
  out=$(run "${examples[$i]}" "10.0.0.$i" "example $i" 2>&1) || rc=$?
  echo "$(basename "${examples[$i]}"): $out"
  [ "$rc" = 0 ] || fail "$(basename "${examples[$i]}") returned $rc"
done
wait "$manager" || fail "the command manager exited with $?"
pids=()
for i in "${!examples[@]}"; do
  case "${examples[$i]}" in
    *msvc*) want='"command": "CMPEXAV2_PURGE_BLACK_LIST"' ;;
    *) want="\"arguments\": [{\"text\": \"10.0.0.$i\"}, {\"text\": \"example $i\"}]" ;;
  esac
  grep -qF "$want" "$work/commands.jsonl" || fail "no message with $want"
done

step "the example without a command manager"
rc=0
out=$(run "${examples[0]}" 2>&1) || rc=$?
echo "$out"
[ "$rc" = 1 ] || fail "exit status $rc with no command manager, not 1"
grep -q "block list not sent: .* (error [0-9]*)" <<<"$out" || fail "no cause reported"

if [ "$platform" = linux ]; then
  step "log lines name the source relative to the repository root"
  timeout 120 "$prefix/bin/cmpexa-log-server" --max-messages 2 --out "$work/log.txt" 2>"$work/log.err" &
  pids+=($!)
  log_server=$!
  for _ in $(seq 300); do
    grep -qF 'Log_ServerNamePipe' /proc/net/unix && break
    sleep 0.1
  done
  run "${examples[0]}" >/dev/null 2>&1 || true
  wait "$log_server" || fail "the log server exited with $?: $(cat "$work/log.err")"
  pids=()
  grep -qF " Server/NIVRA/libCmdApiPexaDll/cmpexa_CmdApiDll.cpp:" "$work/log.txt" ||
    fail "no log line names Server/NIVRA/libCmdApiPexaDll/cmpexa_CmdApiDll.cpp: $(cat "$work/log.txt")"
  if grep -qF -e "$src" -e "$build" "$work/log.txt"; then fail "a log line names a build-machine folder"; fi
fi

# ---- the packages -------------------------------------------------------------
step "packages (cpack)"
(cd "$build" && cpack -B "$work/packages" >/dev/null) || fail "cpack"
grep -v '\.debug$' "$work/want.txt" >"$work/want-main.txt"
grep '\.debug$' "$work/want.txt" >"$work/want-debug.txt"
listing() {  # archive: its files and links, no folders, sorted
  case "$1" in
    *.deb) dpkg-deb -c "$1" | awk '{ print $6 }' | sed 's|^\./usr/||' ;;
    *) cmake -E tar tf "$1" ;;
  esac | grep -v -e '/$' -e '^$' | LC_ALL=C sort -u
}
package_name=libCmdApiPexaDll-$version-$([ "$platform" = linux ] && echo "Linux-$(uname -m)" || echo win64)
if [ "$platform" = linux ]; then
  arch=$(dpkg --print-architecture)
  packages=("$package_name.tar.gz|main" "$package_name-debug.tar.gz|debug"
            "libcmdapipexadll_${version}_$arch.deb|main" "libcmdapipexadll-dbg_${version}_$arch.deb|debug")
else
  packages=("$package_name.zip|main" "$package_name-debug.zip|debug")
fi
for entry in "${packages[@]}"; do
  file=${entry%|*}
  if [ -f "$work/packages/$file" ]; then
    listing "$work/packages/$file" >"$work/package.txt"
    diff -u "$work/want-${entry#*|}.txt" "$work/package.txt" || fail "the contents of $file"
    echo "$file: $(wc -l <"$work/package.txt") files"
  else
    fail "cpack made no $file"
  fi
done

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all release checks passed"
