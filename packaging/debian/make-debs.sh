#!/usr/bin/env bash
# Makes the Debian packages from a configured and built Linux folder:
#   libcmdapipexadll1        the shared library (shlibs, symbols, ldconfig trigger)
#   libcmdapipexadll-dev     header, .so link, pkg-config file, CMake package
#   cmpexa-tools             the four tools, their manual pages, the systemd
#                            units and their environment files, the logrotate
#                            snippet
#   <package>-dbgsym         the debug files of the two packages with binaries,
#                            under /usr/lib/debug/.build-id/
# Each file comes from the build's deb-* install components; dependencies are
# computed by dpkg-shlibdeps from the binaries. Every time stamp is
# SOURCE_DATE_EPOCH when set, else the release date of CHANGELOG.md, so the
# same build gives the same bytes in any folder.
#
#   make-debs.sh BUILD_DIR OUT_DIR     (prints the path of each package made)
set -euo pipefail

build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)

# shellcheck source=../package-env.sh
. "$src/packaging/package-env.sh"
debversion=$version-1
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
source_name=libcmdapipexadll
maintainer=$(sed -n 's/^Maintainer: //p' "$here/control")

work=$(mktemp -d "${TMPDIR:-/tmp}/cmpexa-debs.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir debian
cp "$here/control" debian/control

# ---- the files ------------------------------------------------------------------
stage() {  # package component
  cmake --install "$build" --component "$2" --prefix "$work/debian/$1" >/dev/null
}
stage libcmdapipexadll1 deb-lib
stage libcmdapipexadll-dev deb-dev
stage cmpexa-tools deb-tools

# In /usr/bin the tools find the library in the loader's own path.
printf 'file(RPATH_REMOVE FILE "${FILE}")\n' >rpath-remove.cmake
for tool in debian/cmpexa-tools/usr/bin/*; do
  cmake -DFILE="$tool" -P rpath-remove.cmake >/dev/null
done
gzip -9n debian/cmpexa-tools/usr/share/man/man1/*.1

# The Debian changelog from CHANGELOG.md, every release dated at 00:00 UTC.
dates=$(sed -n 's/^## \([^ ]*\) - \([0-9-]*\)$/\1 \2/p' "$src/CHANGELOG.md" |
  while read -r v d; do printf '%s=%s;' "$v" "$(date -u -R -d "$d")"; done)
awk -v source="$source_name" -v maintainer="$maintainer" -v rfc_dates="$dates" \
  -f "$here/changelog.awk" "$src/CHANGELOG.md" >changelog.Debian

documents() {  # package
  local doc=debian/$1/usr/share/doc/$1
  mkdir -p "$doc"
  install -m 644 "$here/copyright" "$doc/copyright"
  gzip -9n <changelog.Debian >"$doc/changelog.Debian.gz"
  gzip -9n <"$src/CHANGELOG.md" >"$doc/changelog.gz"
  if [ -f "$here/$1.lintian-overrides" ]; then
    install -D -m 644 "$here/$1.lintian-overrides" "debian/$1/usr/share/lintian/overrides/$1"
  fi
}
for package in libcmdapipexadll1 libcmdapipexadll-dev cmpexa-tools; do
  documents "$package"
done

# ---- control files -------------------------------------------------------------------
mkdir -p debian/libcmdapipexadll1/DEBIAN debian/libcmdapipexadll-dev/DEBIAN debian/cmpexa-tools/DEBIAN
library=debian/libcmdapipexadll1/usr/lib/$multiarch/libCmdApiPexaDll.so.$version
soname=$(readelf -d "$library" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
printf '%s %s %s (>= %s)\n' "${soname%.so.*}" "${soname##*.so.}" libcmdapipexadll1 "$version" \
  >debian/libcmdapipexadll1/DEBIAN/shlibs
echo "activate-noawait ldconfig" >debian/libcmdapipexadll1/DEBIAN/triggers
dpkg-gensymbols -q -plibcmdapipexadll1 -Pdebian/libcmdapipexadll1 -v"$version" -e"$library" \
  -Odebian/libcmdapipexadll1/DEBIAN/symbols
(cd debian/cmpexa-tools && find etc -type f | sed 's|^|/|' | sort) >debian/cmpexa-tools/DEBIAN/conffiles

shlibs_depends() {  # binaries...
  dpkg-shlibdeps -O -l"debian/libcmdapipexadll1/usr/lib/$multiarch" "$@" 2>dpkg-shlibdeps.err |
    sed -n 's/^shlibs:Depends=//p' || { cat dpkg-shlibdeps.err >&2; return 1; }
}
lib_depends=$(shlibs_depends -e"$library")
tools_depends=$(shlibs_depends debian/cmpexa-tools/usr/bin/*)

installed_size() {  # package folder: KiB, as dpkg-gencontrol counts
  find "$1" -path "$1/DEBIAN" -prune -o \( -type f -printf '%s\n' \) -o \( ! -type f -printf '0\n' \) |
    awk '{ total += int(($1 + 1023) / 1024); if ($1 == 0) total += 1 } END { print total }'
}

# The package's paragraph of debian/control, its substitutions made, with the
# fields dpkg-gencontrol adds.
control() {  # package depends [extra fields]
  awk -v package="$1" -v depends="$2" -v version="$debversion" -v arch="$arch" \
      -v source="$source_name" -v maintainer="$maintainer" -v size="$(installed_size "debian/$1")" '
    /^Package: / { in_package = ($2 == package) }
    !in_package { next }
    /^$/ { exit }
    /^Package: / {
      print; print "Source: " source; print "Version: " version; print "Architecture: " arch
      print "Maintainer: " maintainer; print "Installed-Size: " size; next
    }
    /^Architecture: / { next }
    /^Depends: / {
      line = $0
      gsub(/\$\{shlibs:Depends\}/, depends, line)
      gsub(/\$\{binary:Version\}/, version, line)
      gsub(/\$\{misc:Depends\}/, "", line)
      gsub(/, *,/, ",", line); sub(/, *$/, "", line); sub(/: *, */, ": ", line)
      if (line != "Depends: " && line != "Depends:") print line
      next
    }
    { print }
  ' debian/control
}

finish() {  # package: md5sums, modes and time stamps, then the .deb
  local dir=debian/$1
  (cd "$dir" && find . -path ./DEBIAN -prune -o -type f -printf '%P\n' | LC_ALL=C sort |
    grep -v -x -F -f <(sed 's|^/||' DEBIAN/conffiles 2>/dev/null || true) | xargs -r -d '\n' md5sum) \
    >"$dir/DEBIAN/md5sums"
  chmod 644 "$dir"/DEBIAN/*
  find "$dir" -type d -exec chmod 755 {} +
  find "$dir" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  dpkg-deb --root-owner-group -Zxz --build "$dir" "$out/${1}_${debversion}_$arch.deb" >/dev/null
  echo "$out/${1}_${debversion}_$arch.deb"
}

control libcmdapipexadll1 "$lib_depends" >debian/libcmdapipexadll1/DEBIAN/control
control libcmdapipexadll-dev "" >debian/libcmdapipexadll-dev/DEBIAN/control
control cmpexa-tools "$tools_depends" >debian/cmpexa-tools/DEBIAN/control

# ---- debug symbols: <package>-dbgsym, by build-id -----------------------------------------
debug_package() {  # package binaries...
  local package=$1 dbg=debian/$1-dbgsym ids=() binary id name
  shift
  for binary in "$@"; do
    id=$(readelf -n "$binary" | sed -n 's/.*Build ID: \([0-9a-f]*\)$/\1/p')
    [ -n "$id" ] || { echo "make-debs.sh: $binary has no build-id" >&2; return 1; }
    name=$(basename "$binary")
    install -D -m 644 "$build/bin/$name.debug" "$dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
    ids+=("$id")
  done
  mkdir -p "$dbg/DEBIAN" "$dbg/usr/share/doc"
  ln -s "$package" "$dbg/usr/share/doc/$package-dbgsym"
  {
    echo "Package: $package-dbgsym"
    echo "Source: $source_name"
    echo "Version: $debversion"
    echo "Auto-Built-Package: debug-symbols"
    echo "Architecture: $arch"
    echo "Maintainer: $maintainer"
    echo "Installed-Size: $(installed_size "$dbg")"
    echo "Depends: $package (= $debversion)"
    echo "Section: debug"
    echo "Priority: optional"
    sed -n 's/^Multi-Arch: same$/&/p' "debian/$package/DEBIAN/control"
    echo "Description: debug symbols for $package"
    echo "Build-Ids: $(printf '%s\n' "${ids[@]}" | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')"
  } >"$dbg/DEBIAN/control"
  finish "$package-dbgsym"
}
debug_package libcmdapipexadll1 "$library"
debug_package cmpexa-tools debian/cmpexa-tools/usr/bin/*

for package in libcmdapipexadll1 libcmdapipexadll-dev cmpexa-tools; do
  finish "$package"
done
