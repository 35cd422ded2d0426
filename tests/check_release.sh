#!/usr/bin/env bash
# What a user of a release gets, checked from a build folder:
#   - `cmake --install` into a fresh prefix gives exactly the files listed below;
#   - the module's identity: SONAME and the four versioned symbols (Linux), the
#     four exports with ordinals 1-4, no timestamp and the version resource
#     (Windows), a debug link to its .debug file (both);
#   - the tools: stripped with a .debug file, a version resource (Windows), a
#     manual page that renders without warnings and names every option of
#     their --help (Linux);
#   - no installed binary holds a folder of the build machine;
#   - the public header compiles as C89, C99 and C++, warning-free;
#   - the examples build against the installed package (CMake's find_package
#     and pkg-config; on Windows MinGW against the .dll.a and lld-link against
#     the .lib) and run against the installed command manager (Windows ones
#     under Wine), and the example reports a failed call; an MSVC consumer of
#     the CMake package links the .lib, a MinGW one the .dll.a;
#   - the packages (cpack): each file once; the Debian packages' contents,
#     lintian clean (errors, warnings and pedantic tags not overridden in
#     packaging/debian/), dependencies computed from the binaries, line
#     information in the shipped debug file, the systemd units accepted by
#     systemd-analyze verify and the logrotate snippet by logrotate.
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
  "share/doc/libCmdApiPexaDll/LICENSE"
  "share/doc/libCmdApiPexaDll/CHANGELOG.md"
)
tools=(cmpexa-log-server cmpexa-cmd-manager cmpexa-cmd cmpexa-msg-compare)
if [ "$platform" = linux ]; then
  exe=""
  expected+=(
    "lib/libCmdApiPexaDll.so" "lib/libCmdApiPexaDll.so.$major" "lib/libCmdApiPexaDll.so.$version"
    "lib/libCmdApiPexaDll.so.$version.debug"
  )
  for tool in "${tools[@]}"; do
    expected+=("bin/$tool" "bin/$tool.debug" "share/man/man1/$tool.1")
  done
  module=$prefix/lib/libCmdApiPexaDll.so.$version
else
  exe=.exe
  expected+=(
    "bin/libCmdApiPexaDll.dll" "bin/libCmdApiPexaDll.dll.debug"
    "lib/libCmdApiPexaDll.dll.a" "lib/libCmdApiPexaDll.lib" "lib/libCmdApiPexaDll.def"
  )
  for tool in "${tools[@]}"; do
    expected+=("bin/$tool.exe" "bin/$tool.exe.debug")
  done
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
  for tool in "${tools[@]}"; do
    runpath=$(readelf -d "$prefix/bin/$tool" | sed -n 's/.*Library runpath: \[\(.*\)\]/\1/p')
    [ "$runpath" = '$ORIGIN/../lib:$ORIGIN' ] || fail "$tool's run path is '$runpath'"
  done
  debuglink=$(readelf --string-dump=.gnu_debuglink "$module" | sed -n 's/.*\] *\(.*\.debug\)$/\1/p')
  [ "$debuglink" = "libCmdApiPexaDll.so.$version.debug" ] || fail "debug link '$debuglink'"
  for binary in "$module" "${tools[@]/#/$prefix/bin/}"; do
    if readelf -S "$binary" | grep -q '\.debug_info'; then fail "$binary is not stripped"; fi
  done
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
  rcversion=${version//./, }
  for binary in "$module" "${tools[@]/%/.exe}"; do
    binary=$prefix/bin/$(basename "$binary")
    name=$(basename "$binary")
    x86_64-w64-mingw32-windres -i "$binary" -O rc >"$work/version.rc" || fail "$name has no resources"
    for want in "FILEVERSION $rcversion, 0" "PRODUCTVERSION $rcversion, 0" \
                "\"FileVersion\", \"$version\"" "\"ProductVersion\", \"$version\"" \
                "\"OriginalFilename\", \"$name\"" "\"FileDescription\", \""; do
      grep -qF "$want" "$work/version.rc" || fail "the version resource of $name lacks $want"
    done
    $objdump -h "$binary" | grep -q '\.gnu_debuglink' || fail "$name has no debug link"
    if $objdump -h "$binary" | grep -q '\.debug_info'; then fail "$name is not stripped"; fi
  done
  # Both import libraries name the four functions.
  for lib in libCmdApiPexaDll.dll.a libCmdApiPexaDll.lib; do
    n=$(x86_64-w64-mingw32-nm "$prefix/lib/$lib" | grep -c ' T cmpexaApi_\| I __imp_cmpexaApi_' || true)
    [ "$n" -ge 4 ] || fail "$lib names $n of the four functions"
  done
fi

if [ "$platform" = linux ]; then
  step "the manual pages"
  # As lintian renders them; any warning fails. Every option the program's
  # --help names must appear in the page.
  for tool in "${tools[@]}"; do
    page=$prefix/share/man/man1/$tool.1
    LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" >/dev/null 2>"$work/man.err" ||
      fail "man cannot render $tool.1"
    if [ -s "$work/man.err" ]; then fail "$tool.1 renders with warnings: $(cat "$work/man.err")"; fi
    LC_ALL=C MANWIDTH=80 man -l "$page" 2>/dev/null | col -b >"$work/man.txt"
    grep -q "^NAME" "$work/man.txt" || fail "$tool.1 has no NAME section"
    "$prefix/bin/$tool" --help | grep -oE -- '(^|[^[:alnum:]-])--?[[:alpha:]][[:alnum:]-]*' |
      sed 's/^[^-]*//' | sort -u >"$work/options.txt"
    [ -s "$work/options.txt" ] || fail "no options found in $tool --help"
    while read -r option; do
      grep -qE -- "(^|[^[:alnum:]-])$option([^[:alnum:]-]|\$)" "$work/man.txt" ||
        fail "$tool.1 does not name $option"
    done <"$work/options.txt"
    # Each option row of the --help is an entry of the page's OPTIONS section.
    sed -n '/^OPTIONS$/,/^[A-Z]/p' "$work/man.txt" | grep -E '^ {7}-' >"$work/entries.txt" || true
    "$prefix/bin/$tool" --help | sed -n 's/^  \(-[^ ].*\)$/\1/p' | sed 's/  .*//' | tr ',' ' ' |
      awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^-/) print $i }' | sort -u >"$work/rows.txt"
    while read -r option; do
      grep -qE -- "(^|[ ,])$option([ ,=]|\$)" "$work/entries.txt" ||
        fail "$tool.1 has no OPTIONS entry for $option"
    done <"$work/rows.txt"
    echo "$tool.1: $(wc -l <"$work/options.txt") options, $(wc -l <"$work/rows.txt") in OPTIONS"
  done
fi

step "no build-machine path in the installed binaries"
binaries=("$module")
for tool in "${tools[@]}"; do binaries+=("$prefix/bin/$tool$exe"); done
# The long import format named its members after the build folder.
[ "$platform" = linux ] || binaries+=("$prefix/lib/libCmdApiPexaDll.lib")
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

  step "the CMake package's import library, for an MSVC and for a MinGW consumer"
  # Configured only (no MSVC libraries here): which file the imported target
  # gives the linker.
  mkdir -p "$work/consumer"
  cat >"$work/consumer/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(consumer C)
find_package(CmdApiPexaDll 1.0 CONFIG REQUIRED)
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/linker-file.txt
     CONTENT "$<TARGET_LINKER_FILE:CmdApiPexaDll::CmdApiPexaDll>")
EOF
  cat >"$work/consumer/msvc.cmake" <<'EOF'
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
find_program(CMAKE_C_COMPILER NAMES clang-cl clang-cl-16 clang-cl-15 clang-cl-14 REQUIRED)
set(CMAKE_C_COMPILER_TARGET x86_64-pc-windows-msvc)
set(CMAKE_LINKER lld-link)
find_program(CMAKE_AR NAMES llvm-lib llvm-lib-14 REQUIRED)
find_program(CMAKE_MT NAMES llvm-mt llvm-mt-14)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
EOF
  for consumer in "msvc|$work/consumer/msvc.cmake|libCmdApiPexaDll.lib" \
                  "mingw|$src/cmake/mingw-w64-x86_64.cmake|libCmdApiPexaDll.dll.a"; do
    IFS='|' read -r kind toolchain want <<<"$consumer"
    if cmake -S "$work/consumer" -B "$work/consumer/$kind" -DCMAKE_PREFIX_PATH="$prefix" \
         -DCMAKE_TOOLCHAIN_FILE="$toolchain" >"$work/consumer-$kind.log" 2>&1; then
      got=$(cat "$work/consumer/$kind/linker-file.txt")
      echo "$kind consumer links $got"
      [ "$got" = "$prefix/lib/$want" ] || fail "the $kind consumer links $got, not lib/$want"
    else
      fail "configuring the $kind consumer: $(tail -5 "$work/consumer-$kind.log")"
    fi
  done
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
(cd "$build" && cpack -B "$work/packages" >"$work/cpack.log" 2>&1) || fail "cpack: $(tail -5 "$work/cpack.log")"
grep -v '\.debug$' "$work/want.txt" >"$work/want-main.txt"
grep '\.debug$' "$work/want.txt" >"$work/want-debug.txt"
listing() {  # archive: its files and links, no folders, in its own order
  case "$1" in
    *.deb) dpkg-deb -c "$1" | awk '{ print $6 }' | sed 's|^\./||' ;;
    *) cmake -E tar tf "$1" ;;
  esac | grep -v -e '/$' -e '^$'
}
contents() {  # archive want-file
  listing "$1" >"$work/package-raw.txt"
  dups=$(LC_ALL=C sort "$work/package-raw.txt" | uniq -d)
  [ -z "$dups" ] || fail "$(basename "$1") lists more than once: $dups"
  LC_ALL=C sort -u "$work/package-raw.txt" >"$work/package.txt"
  diff -u "$2" "$work/package.txt" || fail "the contents of $(basename "$1")"
  echo "$(basename "$1"): $(wc -l <"$work/package.txt") files"
}
package_name=libCmdApiPexaDll-$version-$([ "$platform" = linux ] && echo "Linux-$(uname -m)" || echo win64)
suffix=$([ "$platform" = linux ] && echo tar.gz || echo zip)
for entry in "$package_name.$suffix|main" "$package_name-debug.$suffix|debug"; do
  file=$work/packages/${entry%|*}
  if [ -f "$file" ]; then contents "$file" "$work/want-${entry#*|}.txt"; else fail "cpack made no $(basename "$file")"; fi
done

if [ "$platform" = linux ]; then
  step "the Debian packages"
  arch=$(dpkg --print-architecture)
  multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
  debversion=$version-1
  libdir=usr/lib/$multiarch
  docs() { printf 'usr/share/doc/%s/%s\n' "$1" copyright "$1" changelog.Debian.gz "$1" changelog.gz; }
  overrides() { [ ! -f "$src/packaging/debian/$1.lintian-overrides" ] || echo "usr/share/lintian/overrides/$1"; }
  {
    echo "$libdir/libCmdApiPexaDll.so.$major"; echo "$libdir/libCmdApiPexaDll.so.$version"
    docs libcmdapipexadll1; overrides libcmdapipexadll1
  } | LC_ALL=C sort >"$work/want-libcmdapipexadll1.txt"
  {
    printf 'usr/include/%s\n' cmpexa_api.h cmpexa_export.h cmpexa_version.h
    echo "$libdir/libCmdApiPexaDll.so"; echo "$libdir/pkgconfig/CmdApiPexaDll.pc"
    printf "$libdir/cmake/CmdApiPexaDll/%s\n" CmdApiPexaDllConfig.cmake CmdApiPexaDllConfigVersion.cmake \
      CmdApiPexaDllTargets.cmake "CmdApiPexaDllTargets-$config_lower.cmake"
    docs libcmdapipexadll-dev; overrides libcmdapipexadll-dev
  } | LC_ALL=C sort >"$work/want-libcmdapipexadll-dev.txt"
  {
    for tool in "${tools[@]}"; do echo "usr/bin/$tool"; echo "usr/share/man/man1/$tool.1.gz"; done
    for service in cmpexa-log-server cmpexa-cmd-manager; do
      echo "lib/systemd/system/$service.service"; echo "etc/default/$service"
    done
    echo etc/logrotate.d/cmpexa-log-server
    docs cmpexa-tools; overrides cmpexa-tools
  } | LC_ALL=C sort >"$work/want-cmpexa-tools.txt"
  build_ids() {  # files...: their debug files' paths
    for f in "$@"; do
      id=$(readelf -n "$f" | sed -n 's/.*Build ID: \([0-9a-f]*\)$/\1/p')
      echo "usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
    done
  }
  build_ids "$module" | LC_ALL=C sort >"$work/want-libcmdapipexadll1-dbgsym.txt"
  echo usr/share/doc/libcmdapipexadll1-dbgsym >>"$work/want-libcmdapipexadll1-dbgsym.txt"
  build_ids "${tools[@]/#/$prefix/bin/}" | LC_ALL=C sort >"$work/want-cmpexa-tools-dbgsym.txt"
  echo usr/share/doc/cmpexa-tools-dbgsym >>"$work/want-cmpexa-tools-dbgsym.txt"
  debs=()
  for package in libcmdapipexadll1 libcmdapipexadll-dev cmpexa-tools libcmdapipexadll1-dbgsym \
                 cmpexa-tools-dbgsym; do
    deb=$work/packages/${package}_${debversion}_$arch.deb
    if [ -f "$deb" ]; then
      LC_ALL=C sort -o "$work/want-$package.txt" "$work/want-$package.txt"
      contents "$deb" "$work/want-$package.txt"
      debs+=("$deb")
    else
      fail "cpack made no $(basename "$deb")"
    fi
  done

  step "lintian"
  # Every override in the tree says why, in a comment line above it.
  for file in "$src"/packaging/debian/*.lintian-overrides; do
    awk -v f="$(basename "$file")" '/^#/ { why = 1; next } /^[^ ]/ && !why { print f ": " $0 " has no reason"; bad = 1 }
      { why = 0 } END { exit bad }' "$file" || fail "a lintian override without its reason"
  done
  if command -v lintian >/dev/null; then
    rc=0
    lintian --pedantic --fail-on error,warning,pedantic "${debs[@]}" >"$work/lintian.txt" 2>&1 || rc=$?
    grep -v '^running with root privileges' "$work/lintian.txt" || true
    [ "$rc" = 0 ] || fail "lintian (exit status $rc)"
  else
    fail "lintian is needed for the package check"
  fi

  step "the Debian packages' dependencies and files"
  dpkg-deb -f "$work/packages/libcmdapipexadll1_${debversion}_$arch.deb" Depends >"$work/depends.txt"
  dpkg-deb -f "$work/packages/cmpexa-tools_${debversion}_$arch.deb" Depends >>"$work/depends.txt"
  cat "$work/depends.txt"
  grep -q '^libc6 (>= 2\.[0-9]*)' "$work/depends.txt" || fail "no versioned libc6 dependency"
  grep -q "libcmdapipexadll1 (>= $version)" "$work/depends.txt" || fail "the tools do not depend on the library"
  tree=$work/deb-root
  for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$tree"; done
  for tool in "${tools[@]}"; do
    if readelf -d "$tree/usr/bin/$tool" | grep -q 'R.*PATH'; then fail "$tool has a run path in /usr/bin"; fi
  done
  # The -dev package as a consumer meets it: find_package and pkg-config
  # against the unpacked tree (/usr/include and the multiarch folder are the
  # system's own folders there, which pkg-config leaves out unless told).
  cmake -S "$src/examples" -B "$work/example-deb" -DCMAKE_PREFIX_PATH="$tree/usr" -DCMAKE_BUILD_TYPE=Release \
    "-DCMAKE_C_FLAGS=-Wall -Wextra -pedantic -Werror" >/dev/null &&
    cmake --build "$work/example-deb" >/dev/null || fail "building the example against the -dev package"
  readelf -d "$work/example-deb/send_block_list" | grep -qF "[libCmdApiPexaDll.so.$major]" ||
    fail "the example built against the -dev package does not need libCmdApiPexaDll.so.$major"
  # shellcheck disable=SC2046
  $cc -std=c99 -Wall -Wextra -pedantic -Werror "$work/h.c" -o "$work/h-deb" \
    $(PKG_CONFIG_PATH= PKG_CONFIG_SYSROOT_DIR=$tree PKG_CONFIG_LIBDIR=$tree/$libdir/pkgconfig PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 \
      PKG_CONFIG_ALLOW_SYSTEM_LIBS=1 pkg-config --cflags --libs CmdApiPexaDll) ||
    fail "building against the -dev package with pkg-config"
  debug=$tree/$(head -n 1 "$work/want-libcmdapipexadll1-dbgsym.txt")
  line=$(gdb -batch -ex 'info line cmpexaApi_putBlackList' "$debug" 2>&1)
  echo "$line"
  grep -q '^Line [0-9]* of "Server/NIVRA/libCmdApiPexaDll/cmpexa_CmdApiDll.cpp"' <<<"$line" ||
    fail "gdb finds no line of cmpexaApi_putBlackList in the shipped debug file"

  step "systemd-analyze verify"
  # Against the unpacked packages, with systemd's own units beside them and
  # their manual pages for the Documentation= lines.
  cp -rn /lib/systemd/system/. "$tree/lib/systemd/system/"
  units=("$tree"/lib/systemd/system/cmpexa-*.service)
  [ ${#units[@]} = 2 ] || fail "not two units: ${units[*]}"
  MANPATH=$tree/usr/share/man systemd-analyze verify --root="$tree" "${units[@]}" >"$work/verify.txt" 2>&1 ||
    fail "systemd-analyze verify failed"
  if [ -s "$work/verify.txt" ]; then fail "systemd-analyze verify: $(cat "$work/verify.txt")"; fi
  # A guard on the hardening: systemd's own exposure rating (0 to 10, lower
  # is better), 1.3 and 1.7 when written, must stay at 2.5 or below.
  for unit in "${units[@]}"; do
    systemd-analyze security --offline=yes --root="$tree" --threshold=25 "$unit" >"$work/security.txt" 2>&1 ||
      fail "$(basename "$unit") is exposed beyond 2.5: $(grep Overall "$work/security.txt")"
    grep Overall "$work/security.txt" || true
  done

  step "the logrotate snippet"
  logrotate --debug --state "$work/logrotate.state" "$tree/etc/logrotate.d/cmpexa-log-server" \
    >"$work/logrotate.txt" 2>&1 || fail "logrotate refuses the snippet: $(cat "$work/logrotate.txt")"
  if grep -qi 'error' "$work/logrotate.txt"; then fail "logrotate: $(cat "$work/logrotate.txt")"; fi

  step "rotation by the logrotate snippet, under load"
  # The shipped snippet for a file of this test, its postrotate signal sent to
  # this test's server; four clients log all the while (cmpexa-cmd without a
  # command manager), and three rotations must lose no line and split none.
  rot=$work/rotate
  mkdir -p "$rot"
  sed -e "s|/var/log/cmpexa/log-server.log|$rot/log-server.log|" \
      -e "s|^\([[:space:]]*\)systemctl kill .*|\1kill -HUP \$(cat $rot/pid)|" \
      "$tree/etc/logrotate.d/cmpexa-log-server" >"$rot/logrotate.conf"
  [ "$(id -u)" = 0 ] || sed -i '/^[[:space:]]*create /d' "$rot/logrotate.conf"
  grep -q 'kill -HUP' "$rot/logrotate.conf" || fail "the snippet's postrotate command is not systemctl kill"
  # Not under timeout(1), whose process would take the signals (and, once it
  # has passed a HUP on to its process group, ignore the next ones); ctest's
  # time limit bounds the step, and the exit trap ends the server.
  "$prefix/bin/cmpexa-log-server" --out "$rot/log-server.log" 2>"$rot/err" &
  log_server=$!
  pids+=("$log_server")
  echo "$log_server" >"$rot/pid"
  for _ in $(seq 300); do
    grep -qF 'Log_ServerNamePipe' /proc/net/unix && break
    sleep 0.1
  done
  # One call first, to count the lines a call logs (entry, failure, exit).
  call() { "$prefix/bin/cmpexa-cmd" purge-black-list >/dev/null 2>&1 || true; }
  call
  per_call=0
  for _ in $(seq 100); do
    sleep 0.1
    now=$(wc -l <"$rot/log-server.log" 2>/dev/null || echo 0)
    [ "$now" -gt 0 ] && [ "$now" = "$per_call" ] && break
    per_call=$now
  done
  [ "$per_call" -gt 0 ] || fail "a call logged no line"
  # Each client calls until told to stop and counts its calls; each rotation
  # waits for lines in the current file (notifempty would skip it).
  load() {
    local n=0
    while [ ! -e "$rot/stop" ]; do
      call
      n=$((n + 1))
    done
    echo "$n" >"$rot/runs.$1"
  }
  loaders=()
  for i in 1 2 3 4; do load "$i" & loaders+=($!); done
  for _ in 1 2 3; do
    sleep 0.3
    for _ in $(seq 100); do
      [ ! -s "$rot/log-server.log" ] || break
      sleep 0.1
    done
    logrotate --verbose --force --state "$rot/state" "$rot/logrotate.conf" >>"$rot/logrotate.log" 2>&1 ||
      fail "logrotate failed: $(cat "$rot/logrotate.log")"
  done
  touch "$rot/stop"
  wait "${loaders[@]}"
  want=$(( ($(cat "$rot"/runs.* | paste -sd+) + 1) * per_call ))
  lines() { cat "$rot"/log-server.log "$rot"/log-server.log.1 2>/dev/null; zcat "$rot"/log-server.log.*.gz 2>/dev/null; }
  for _ in $(seq 300); do
    [ "$(lines | wc -l)" -lt "$want" ] || break
    sleep 0.1
  done
  kill -TERM "$log_server" 2>/dev/null || true
  wait "$log_server" || fail "the log server exited with $? after the rotations: $(cat "$rot/err")"
  pids=()
  got=$(lines | wc -l)
  whole=$(lines | grep -c '^[0-9]\{4\}-[0-9][0-9]-[0-9][0-9]T.* pid=[0-9]* tid=[0-9]* .*' || true)
  echo "$got lines of $want in" $(cd "$rot" && ls log-server.log*)
  [ "$got" = "$want" ] || fail "$got lines after the rotations, not $want"
  [ "$whole" = "$got" ] || fail "$((got - whole)) lines split or damaged by the rotations"
  [ -f "$rot/log-server.log.1" ] && [ -f "$rot/log-server.log.2.gz" ] && [ -f "$rot/log-server.log.3.gz" ] ||
    fail "the snippet did not rotate (and compress) three times: $(ls "$rot"; cat "$rot/logrotate.log")"
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all release checks passed"
