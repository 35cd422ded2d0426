# CHANGELOG.md (## VERSION - YYYY-MM-DD, then "- " items) as a Debian
# changelog: one entry per release, Debian revision 1, dated at 00:00 UTC of
# the release day. Variables: source, maintainer, and the release dates in
# RFC 5322 form as date_<version> (the caller runs date(1) for them).
function close_entry() {
    if (version != "") printf "\n -- %s  %s\n", maintainer, dates[version]
}
BEGIN {
    n = split(rfc_dates, pairs, ";")
    for (i = 1; i <= n; i++) {
        split(pairs[i], kv, "=")
        dates[kv[1]] = kv[2]
    }
}
/^## / {
    if (version != "") { close_entry(); print "" }
    version = $2
    printf "%s (%s-1) unstable; urgency=medium\n\n", source, version
    next
}
version == "" { next }
/^- / { sub(/^- /, ""); printf "  * %s\n", $0; next }
/^  / { sub(/^  /, ""); printf "    %s\n", $0; next }
END { close_entry() }
