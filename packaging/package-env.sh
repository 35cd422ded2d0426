# Sourced by the package scripts with $build (a build folder) and $src (the
# source tree) set: the version, and what makes two runs give the same bytes.
#   version              the project's version, from the build's cmpexa_version.h
#   SOURCE_DATE_EPOCH    every time stamp in a package: as set, else the date of
#                        the newest release in CHANGELOG.md at 00:00 UTC
#   release_date         that date (YYYY-MM-DD)
# shellcheck shell=bash
version=$(sed -n 's/^#define CMPEXA_VERSION_STRING "\(.*\)"$/\1/p' "$build/include/cmpexa_version.h")
[ -n "$version" ] || { echo "no version in $build/include/cmpexa_version.h" >&2; exit 1; }
release_date=$(sed -n 's/^## [^ ]* - \([0-9-]*\)$/\1/p' "$src/CHANGELOG.md" | head -n 1)
[ -n "$release_date" ] || { echo "no release date in $src/CHANGELOG.md" >&2; exit 1; }
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(date -u -d "$release_date" +%s)}
export TZ=UTC LC_ALL=C
umask 022
