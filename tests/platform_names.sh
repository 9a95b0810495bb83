#!/bin/sh
# platform_names.sh CXX ROOT
# platform_names.sh --self-test CXX ROOT
#
# Inside namespace plat the layer's own socket, connect, send, recv, signal,
# sockaddr_in, ... hide the system's names: a bare send() in the layer's code
# calls the layer's send, which waits, where the system's may have been
# meant. So platform/*.cpp spells each such name ::name (the system's) or
# plat::name (the layer's, its definition included), as platform/platform.h
# says at its head. This check takes every name that platform/*.h declares
# in namespace plat, keeps those that the system headers the layer includes
# declare too, asking the compiler CXX ("using plat::NAME;" and
# "using ::NAME;"), prints them, and fails, naming file:line, at each use of
# one in platform/*.cpp, comments and literals aside, that is neither
# qualified (::name, plat::name) nor a member (.name, ->name). No compiler
# warning does this: -Wshadow, in all its forms, is about local names, not
# about a namespace's function that hides a global one.
#
# --self-test runs the check on a copy of ROOT's layer with bare uses
# planted in it, one of every such name and one of a wrapper that the copy's
# platform.h newly declares, among uses that are no fault; it fails unless
# the check fails naming exactly the planted lines.
set -eu
self_test=0
if [ "${1:-}" = --self-test ]; then
    self_test=1
    shift
fi
cxx=$1
root=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/platform_names.XXXXXX")
trap 'rm -rf "$work"' EXIT

# strip FILE...: the files' text with comments, string and character
# literals and the #include lines blanked, each line where it was, as
# "FILE:LINE:TEXT".
strip() {
    awk '
    FNR == 1 { state = 0 }
    {
        line = $0
        out = ""
        n = length(line)
        if (state == 0 && line ~ /^[ \t]*#[ \t]*include/)
            n = 0
        i = 1
        while (i <= n) {
            c = substr(line, i, 1)
            if (state == 1) {                       # in /* */
                if (substr(line, i, 2) == "*/") { state = 0; out = out "  "; i += 2; continue }
                out = out " "; i++; continue
            }
            if (state == 2) {                       # in a raw string
                if (substr(line, i, length(raw_end)) == raw_end) {
                    state = 0; out = out sprintf("%" length(raw_end) "s", ""); i += length(raw_end)
                    continue
                }
                out = out " "; i++; continue
            }
            if (state == 3) break                   # a // comment continued
            if (c == "/" && substr(line, i + 1, 1) == "/") {
                if (substr(line, n, 1) == "\\") state = 3 # continued on the next line
                break
            }
            if (c == "/" && substr(line, i + 1, 1) == "*") { state = 1; out = out "  "; i += 2; continue }
            prev = i > 1 ? substr(line, i - 1, 1) : ""
            if (c ~ /[0-9]/ && prev !~ /[A-Za-z0-9_]/) {
                # A number, digit separators (1'\''000) included.
                while (i <= n && (substr(line, i, 1) ~ /[0-9A-Za-z_.'\'']/ ||
                                  (substr(line, i, 1) ~ /[-+]/ && substr(line, i - 1, 1) ~ /[eEpP]/))) {
                    out = out substr(line, i, 1); i++
                }
                continue
            }
            if (c == "\"" && prev == "R") {
                open = index(substr(line, i + 1), "(")
                raw_end = ")" substr(line, i + 1, open - 1) "\""
                state = 2; out = out sprintf("%" (open + 1) "s", ""); i += open + 1
                continue
            }
            if (c == "\"" || c == "'\''") {
                out = out " "; i++
                while (i <= n && substr(line, i, 1) != c) {
                    if (substr(line, i, 1) == "\\") { out = out " "; i++ }
                    out = out " "; i++
                }
                out = out " "; i++
                continue
            }
            out = out c; i++
        }
        if (state == 3 && substr(line, length(line), 1) != "\\") state = 0
        print FILENAME ":" FNR ":" out
    }' "$@"
}

# probe INCLUDES PREFIX NAMES: those of the NAMES that "using PREFIXNAME;"
# compiles for after the INCLUDES, one a line. Each name stands on a line of
# its own, and an error names the line of the name it is about; an error
# anywhere else, or none of them compiling, ends the check.
probe() {
    src=$work/probe.cpp
    printf '%s\n' "$1" >"$src"
    first=$(($(wc -l <"$src") + 1))
    for name in $3; do
        echo "namespace probe_$name { using $2$name; }"
    done >>"$src"
    "$cxx" -std=c++20 -fsyntax-only $no_error_limit -I "$tree" "$src" >"$work/probe.out" 2>&1 ||
        true
    bad=$(sed -n "s|^$src:\\([0-9]*\\):[0-9]*: error: .*|\\1|p" "$work/probe.out" | sort -un)
    errors=$(grep -c 'error:' "$work/probe.out" || true)
    errors_on_lines=$(grep -c "^$src:[0-9]*:[0-9]*: error: " "$work/probe.out" || true)
    if [ "$errors" -ne "$errors_on_lines" ]; then
        cat "$work/probe.out" >&2
        echo "platform_names: the probe failed to compile for a reason of its own" >&2
        exit 2
    fi
    line=$first
    for name in $3; do
        if ! echo "$bad" | grep -qx "$line"; then
            echo "$name"
        fi
        line=$((line + 1))
    done
    for l in $bad; do
        if [ "$l" -lt "$first" ]; then
            cat "$work/probe.out" >&2
            echo "platform_names: the probe's headers failed to compile" >&2
            exit 2
        fi
    done
}

# Every line's error, not the first few only: each is a name's answer.
echo 'int x;' >"$work/limit.cpp"
if "$cxx" -fsyntax-only -ferror-limit=0 "$work/limit.cpp" >/dev/null 2>&1; then
    no_error_limit=-ferror-limit=0
else
    no_error_limit=-fmax-errors=0
fi

# check TREE: prints the names of both plat and the system, then each bare
# use of one; fails when there is any.
check() {
    tree=$1
    # Identifiers of the layer's headers, but C++'s keywords and the names
    # of macros, so that each probe line is a well-formed using-declaration.
    keywords='alignas alignof and and_eq asm auto bitand bitor bool break case catch char
        char8_t char16_t char32_t class compl concept const consteval constexpr constinit
        const_cast continue co_await co_return co_yield decltype default delete do double
        dynamic_cast else enum explicit export extern false float for friend goto if inline
        int long mutable namespace new noexcept not not_eq nullptr operator or or_eq private
        protected public register reinterpret_cast requires return short signed sizeof
        static static_assert static_cast struct switch template this thread_local throw true
        try typedef typeid typename union unsigned using virtual void volatile wchar_t while
        xor xor_eq'
    headers=$(for h in "$tree"/platform/*.h; do echo "#include \"platform/$(basename "$h")\""; done)
    printf '%s\n' "$headers" >"$work/macros.cpp"
    "$cxx" -std=c++20 -dM -E -I "$tree" "$work/macros.cpp" |
        sed -n 's/^#define \([A-Za-z_][A-Za-z0-9_]*\).*/\1/p' | sort -u >"$work/macros"
    printf '%s\n' $keywords | sort -u >"$work/keywords"
    candidates=$(strip "$tree"/platform/*.h | cut -d: -f3- | grep -o '[A-Za-z_][A-Za-z0-9_]*' |
                 sort -u | comm -23 - "$work/keywords" | comm -23 - "$work/macros")
    members=$(probe "$headers" plat:: "$candidates")
    if [ -z "$members" ]; then
        echo "platform_names: found no name declared in namespace plat" >&2
        exit 2
    fi
    # The system's side: every system header that the layer includes.
    system=$(cat "$tree"/platform/*.h "$tree"/platform/*.cpp |
             sed -n 's/^#[[:blank:]]*include[[:blank:]]*\(<[^>]*>\).*/#include \1/p' | sort -u)
    printf '%s\n' "$system" >"$work/macros.cpp"
    "$cxx" -std=c++20 -dM -E "$work/macros.cpp" |
        sed -n 's/^#define \([A-Za-z_][A-Za-z0-9_]*\).*/\1/p' | sort -u >"$work/macros"
    members=$(printf '%s\n' $members | sort -u | comm -23 - "$work/macros")
    both=$(probe "$system" :: "$members")
    echo "names of both plat and the system:" $both
    strip "$tree"/platform/*.cpp >"$work/code"
    awk -v names="$both" -v tree="$tree/" '
    BEGIN { k = split(names, name, " ") }
    {
        file = $0; sub(/:.*/, "", file)
        rest = substr($0, length(file) + 2)
        num = rest; sub(/:.*/, "", num)
        text = substr(rest, length(num) + 2)
        if (index(file, tree) == 1) file = substr(file, length(tree) + 1)
        for (j = 1; j <= k; j++) {
            w = name[j]
            from = 1
            while ((at = index(substr(text, from), w)) > 0) {
                at += from - 1
                from = at + length(w)
                before = substr(text, 1, at - 1)
                after = substr(text, from, 1)
                if (before ~ /[A-Za-z0-9_]$/ || after ~ /[A-Za-z0-9_]/)
                    continue                        # part of a longer name
                sub(/[ \t]+$/, "", before)
                if (before ~ /(::|\.|->)$/)
                    continue
                printf "%s:%s: bare %s: the system'\''s is ::%s, the layer'\''s plat::%s\n",
                       file, num, w, w, w
                bare++
            }
        }
    }
    END { exit (bare > 0) }' "$work/code"
}

if [ "$self_test" -eq 0 ]; then
    check "$root"
    exit
fi

# The self-test's copy: a wrapper named like the system's write, and after
# the real code of console.cpp bare uses of it and of every name the real
# layer shares with the system, after uses that are no fault: qualified,
# members, in comments over one or more lines, in literals, a quote in a
# character literal and a number with digit separators.
mkdir -p "$work/tree"
cp -R "$root/platform" "$work/tree/platform"
sed -i 's|^} // namespace plat|long write(int fd, const void *buf, unsigned long n);\nstruct planted { long write; };\n&|' \
    "$work/tree/platform/platform.h"
rc=0
check "$root" >"$work/real" || rc=$?
if [ "$rc" -gt 1 ]; then
    echo "SELF-TEST FAILED: the check could not run on the real layer"
    exit 1
fi
names=$(sed -n 's/^names of both plat and the system://p' "$work/real")
planted=$work/tree/platform/console.cpp
# What the real layer has already is found in the copy too.
expected=$work/expected
sed -n 's/^\(platform\/[^:]*:[0-9]*: bare [A-Za-z0-9_]*\):.*/\1/p' "$work/real" >"$expected"
{
    echo '// write(1, "", 0) here is a comment'
    echo '/* and write(1, "", 0) here, over'
    echo '   two lines, with send(s, b, 1, 0) */'
    echo 'static const char *planted_text = "write(1, \"\", 0) in a literal";'
    echo 'static const char *planted_raw = R"x(write(1, ")", 0))x";'
    echo 'static const char planted_quote = '"'\"'"';'
    echo 'static const long planted_number = 1'"'"'000;'
    echo 'static planted planted_rec, *planted_ptr = &planted_rec;'
    echo 'static long planted_ok() { return ::write(1, "", 0) + plat::write(1, "", 0) +'
    echo '                                  planted_rec.write + planted_ptr->write + planted_number; }'
} >>"$planted"
# plant NAME LINE: LINE at the end of the copy, which the check must name.
plant() {
    echo "$2" >>"$planted"
    echo "platform/console.cpp:$(wc -l <"$planted"): bare $1" >>"$expected"
}
plant write 'static long planted_bare() { return write(1, "", 0); }'
for name in $names; do
    plant "$name" "static void planted_$name() { (void)sizeof($name); }"
done
echo "planted bare uses:" write $names
rc=0
check "$work/tree" >"$work/got" || rc=$?
cat "$work/got"
sed -n 's/^\(platform\/[^:]*:[0-9]*: bare [A-Za-z0-9_]*\):.*/\1/p' "$work/got" | sort >"$work/found"
sort "$expected" >"$work/wanted"
if [ "$rc" -ne 1 ] || ! cmp -s "$work/found" "$work/wanted"; then
    echo "SELF-TEST FAILED: the check ended with $rc; it named (left) what was planted (right):"
    diff "$work/found" "$work/wanted" || true
    exit 1
fi
echo "self-test passed: the check failed naming exactly the planted lines"
