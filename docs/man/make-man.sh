#!/bin/sh
# Writes a tool's manual page: its template (NAME and the sections only the
# page has) with the sections made from the tool's own --help, so that the
# page shows every option the program takes.
#   make-man.sh TOOL TEMPLATE CHANGELOG VERSION OUTPUT
set -eu
tool=$1
template=$2
changelog=$3
version=$4
output=$5
name=$(basename "$template" .1.in)
dir=$(dirname "$0")
# The page's date: the date of the release being built (the changelog's first).
date=$(sed -n 's/^## [^ ]* - \([0-9-]*\)$/\1/p' "$changelog" | head -n 1)
[ -n "$date" ] || { echo "make-man.sh: no release date in $changelog" >&2; exit 1; }
generated=$output.generated
"$tool" --help | awk -v prog="$name" -f "$dir/help2roff.awk" >"$generated"
awk -v generated="$generated" -v version="$version" -v date="$date" '
    $0 == ".\\\" @HELP@" { while ((getline line < generated) > 0) print line; next }
    { gsub(/@VERSION@/, version); gsub(/@DATE@/, date); print }
' "$template" >"$output.tmp"
rm -f "$generated"
mv "$output.tmp" "$output"
