# Turns a tool's --help text into the SYNOPSIS, DESCRIPTION, OPTIONS and EXIT
# STATUS sections of its manual page (man(7) macros). The shape it reads:
#   - the first block (up to the first empty line) is the usage;
#   - a line indented by two spaces that starts with "-" is an option: the
#     option and its value, two or more spaces, the description, continued on
#     lines indented further;
#   - indented lines after a line ending in ":" are shown as they are
#     (examples, tables);
#   - "Exit status:" starts the exit status paragraph;
#   - everything else is running text, paragraphs split by empty lines.
# mawk-compatible (no gensub, no match() arrays).

function esc(s,    out, i, c, prev) {
    gsub(/\\/, "\\e", s)
    out = ""
    prev = " "
    for (i = 1; i <= length(s); i++) {
        c = substr(s, i, 1)
        # An option's dashes as minus signs, so that they copy as typed.
        if (c == "-" && index(" [(|=-,/", prev) > 0) c = "\\-"
        out = out c
        prev = substr(s, i, 1)
    }
    if (out ~ /^[.']/) out = "\\&" out
    return out
}

function trim(s) {
    sub(/^[ \t]+/, "", s)
    sub(/[ \t]+$/, "", s)
    return s
}

# The option column: options bold, their values (all capitals) italic.
function term(s,    n, parts, i, out, p, tail) {
    n = split(s, parts, " ")
    out = ""
    for (i = 1; i <= n; i++) {
        p = parts[i]
        tail = ""
        if (p ~ /,$/) { tail = ","; p = substr(p, 1, length(p) - 1) }
        if (p ~ /^-/) p = "\\fB" esc(p) "\\fR"
        else p = "\\fI" esc(p) "\\fR"
        out = out (i > 1 ? " " : "") p tail
    }
    return out
}

function emit(section, text) {
    buf[section] = buf[section] text "\n"
}

function paragraph(section) {
    if (pending[section]) emit(section, ".PP")
    pending[section] = 0
}

function close_example() {
    if (mode == "example") emit(where, ".fi\n.RE")
}

BEGIN { mode = "usage"; where = "desc"; after_colon = 0 }

mode == "usage" {
    if ($0 == "") { mode = "text"; next }
    line = $0
    sub(/^usage: /, "", line)
    if (line ~ /^ /) {
        sub(/^ +/, "", line)
        # A continuation of the usage line above, or another form of the call.
        if (line ~ "^" prog " " || line == prog) usage = usage "\n" "\\fB" prog "\\fR" esc(substr(line, length(prog) + 1))
        else usage = usage "\n    " esc(line)
    } else {
        usage = usage (usage == "" ? "" : "\n") "\\fB" prog "\\fR" esc(substr(line, length(prog) + 1))
    }
    next
}

$0 == "" {
    close_example()
    if (where == "exit") where = "desc"
    mode = "text"
    pending["desc"] = 1
    after_colon = 0
    next
}

/^Exit status:/ {
    close_example()
    mode = "text"
    where = "exit"
    line = $0
    sub(/^Exit status: */, "", line)
    emit("exit", esc(line))
    next
}

# An option row, or the continuation of one.
/^  -/ && mode != "example" {
    close_example()
    rest = substr($0, 3)
    gap = index(rest, "  ")
    if (gap > 0) {
        t = substr(rest, 1, gap - 1)
        d = trim(substr(rest, gap))
    } else {
        t = trim(rest)
        d = ""
    }
    emit("opts", ".TP\n" term(t))
    if (d != "") emit("opts", esc(d))
    mode = "option"
    next
}

mode == "option" && /^    / {
    emit("opts", esc(trim($0)))
    next
}

/^ / && (after_colon || mode == "example") {
    if (mode != "example") {
        paragraph(where)
        emit(where, ".RS 2\n.nf")
        mode = "example"
    }
    emit(where, esc(substr($0, 3)))
    next
}

{
    close_example()
    if (mode == "option") pending["desc"] = 1
    mode = "text"
    if (where != "exit") where = "desc"
    paragraph(where)
    emit(where, esc(trim($0)))
    after_colon = ($0 ~ /:$/)
}

END {
    close_example()
    print ".SH SYNOPSIS"
    print ".nf"
    print usage
    print ".fi"
    print ".SH DESCRIPTION"
    printf "%s", buf["desc"]
    if (buf["opts"] != "") {
        print ".SH OPTIONS"
        printf "%s", buf["opts"]
    }
    if (buf["exit"] != "") {
        print ".SH EXIT STATUS"
        printf "%s", buf["exit"]
    }
}
