#!/usr/bin/env bash
# Makes the archives of a configured and built folder, each file listed once,
# paths relative to the install prefix:
#   Linux:   libCmdApiPexaDll-<version>-Linux-<machine>.tar.gz   runtime, development, tools, docs
#            libCmdApiPexaDll-<version>-Linux-<machine>-debug.tar.gz   the .debug files
#   Windows: libCmdApiPexaDll-<version>-win64.zip, ...-win64-debug.zip   the same
# Owner root, every time stamp SOURCE_DATE_EPOCH when set, else the release
# date of CHANGELOG.md, names in byte order: the same build gives the same
# bytes in any folder.
#
#   make-archives.sh BUILD_DIR OUT_DIR     (prints the path of each archive made)
set -euo pipefail

build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)

# shellcheck source=package-env.sh
. "$src/packaging/package-env.sh"

if [ -f "$build/bin/libCmdApiPexaDll.dll" ]; then
  name=libCmdApiPexaDll-$version-win64
  suffix=zip
else
  name=libCmdApiPexaDll-$version-Linux-$(uname -m)
  suffix=tar.gz
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/cmpexa-archives.XXXXXX")
trap 'rm -rf "$work"' EXIT

archive() {  # archive-file components...
  local file=$1 stage=$work/$(basename "$1") component
  shift
  mkdir -p "$stage"
  for component in "$@"; do
    cmake --install "$build" --component "$component" --prefix "$stage" >/dev/null
  done
  find "$stage" -type d -exec chmod 755 {} +
  find "$stage" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  if [ "$suffix" = zip ]; then
    # Files only, without the extra fields (-X: owners, and access and change
    # times that no touch can set).
    (cd "$stage" && find . -mindepth 1 ! -type d | sed 's|^\./||' | sort) >"$stage.list"
    (cd "$stage" && zip -q -X -D -y "$file" -@ <"$stage.list")
  else
    (cd "$stage" && find . -mindepth 1 | sed 's|^\./||' | sort) >"$stage.list"
    tar -C "$stage" --no-recursion --format=gnu --owner=0 --group=0 --numeric-owner \
      -cf - -T "$stage.list" | gzip -9n >"$file"
  fi
  echo "$file"
}
archive "$out/$name.$suffix" runtime development tools docs
archive "$out/$name-debug.$suffix" debug
