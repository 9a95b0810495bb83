#!/bin/sh
# test_install.sh CHECK BUILD_DIR SOURCE_DIR BINDIR MANDIR DOCDIR UNITDIR
#
# The agent as Linux users install it. CHECK is one of:
#   files    cmake --install into a staging directory (DESTDIR) holds exactly
#            the executable, the manual page, the example VELKA.INI and the
#            systemd unit, the unit starting the installed executable for
#            whatever prefix the install is given
#   manpage  the manual page renders without a warning
#   unit     systemd-analyze verify accepts the unit
#   deb      cpack -G DEB makes a Debian package of the same files, with
#            Debian's additions and the maintainer scripts
# The directories are the install directories relative to the prefix.
# Exit code 77 (a skip) when the tool a check needs is missing.
set -eu
check=$1
build=$2
src=$3
bindir=$4
mandir=$5
docdir=$6
unitdir=$7

tmp=$(mktemp -d "${TMPDIR:-/tmp}/velka-install.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# A failed check keeps its files and says where they are.
fail() {
    echo "FAIL: $*" >&2
    trap - EXIT
    echo "its files are kept in $tmp" >&2
    exit 1
}

# stage PREFIX DIR: installs the project into DIR with the prefix PREFIX.
stage() {
    DESTDIR=$2 cmake --install "$build" --prefix "$1" >"$tmp/install.out" 2>&1 ||
        fail "cmake --install: $(cat "$tmp/install.out")"
}

expected_files() {
    printf '%s\n' "$1/$bindir/velka" "$1/$mandir/man1/velka.1" "$1/$docdir/examples/VELKA.INI" \
        "$1/$unitdir/velka.service" | sed 's#^/##' | sort
}

# The files (and links) under DIR, relative to it.
files_under() {
    (cd "$1" && find . ! -type d | sed 's#^\./##' | sort)
}

exec_start() {
    sed -n 's/^ExecStart=//p' "$1"
}

case $check in
files)
    stage /usr "$tmp/stage"
    files_under "$tmp/stage" >"$tmp/got"
    expected_files /usr >"$tmp/want"
    diff "$tmp/want" "$tmp/got" >"$tmp/diff" || fail "installed files differ from the expected ones:
$(cat "$tmp/diff")"
    s=$tmp/stage/usr
    [ -x "$s/$bindir/velka" ] || fail "the installed velka is not executable"
    cmp -s "$s/$bindir/velka" "$build/velka" || fail "the installed velka is not the one built"
    cmp -s "$s/$docdir/examples/VELKA.INI" "$src/examples/VELKA.INI" || fail "the example VELKA.INI differs"
    cmp -s "$s/$mandir/man1/velka.1" "$src/packaging/velka.1" || fail "the manual page differs"
    [ "$(exec_start "$s/$unitdir/velka.service")" = "/usr/$bindir/velka" ] ||
        fail "the unit starts '$(exec_start "$s/$unitdir/velka.service")', not /usr/$bindir/velka"
    # The prefix is chosen when installing, and the unit follows it.
    stage /opt/velka "$tmp/opt"
    [ "$(exec_start "$tmp/opt/opt/velka/$unitdir/velka.service")" = "/opt/velka/$bindir/velka" ] ||
        fail "with --prefix /opt/velka the unit starts '$(exec_start "$tmp/opt/opt/velka/$unitdir/velka.service")'"
    ;;

manpage)
    stage /usr "$tmp/stage"
    page=$tmp/stage/usr/$mandir/man1/velka.1
    if command -v groff >/dev/null; then
        groff -ww -man -z "$page" >"$tmp/lint" 2>&1 || fail "groff: $(cat "$tmp/lint")"
        # -P-c: bold and underline as overstrikes, which are taken off
        # below; groff 1.23 writes escape sequences for them otherwise.
        render="groff -man -Tascii -P-c"
    elif command -v mandoc >/dev/null; then
        mandoc -T lint "$page" >"$tmp/lint" 2>&1 || fail "mandoc: $(cat "$tmp/lint")"
        render="mandoc -Tascii"
    else
        echo "neither groff nor mandoc is installed" >&2
        exit 77
    fi
    [ -s "$tmp/lint" ] && fail "the manual page renders with warnings:
$(cat "$tmp/lint")"
    # What the page is for: each of these must be there.
    $render "$page" 2>/dev/null | sed 's/.\x08//g' >"$tmp/text"
    for want in NAME SYNOPSIS DESCRIPTION SETTINGS "CONSOLE OUTPUT" FILES "EXIT STATUS" \
        SIGNALS EXAMPLES USERNAME: PASSWORD: HOSTNAME: GROUP: IP: OFFLINE: PERIOD: VERBOSE: \
        VELKA.LOG SIGTERM SIGINT SIGQUIT SIGABRT SIGHUP "Tick" "RESULT CODES" TROUBLESHOOTING \
        "SEE ALSO" "systemctl(1)" "journalctl(1)" "logrotate(8)"; do
        grep -q -- "$want" "$tmp/text" || fail "the manual page says nothing of '$want'"
    done
    ;;

unit)
    command -v systemd-analyze >/dev/null || {
        echo "systemd-analyze is not installed" >&2
        exit 77
    }
    stage /usr "$tmp/stage"
    # verify wants the executable to exist, so a copy of the unit starts the
    # staged one; the manual page that the unit names is looked up there too.
    mkdir "$tmp/units"
    sed "s#^ExecStart=.*#ExecStart=$tmp/stage/usr/$bindir/velka#" \
        "$tmp/stage/usr/$unitdir/velka.service" >"$tmp/units/velka.service"
    man=--man=yes
    command -v man >/dev/null || man=--man=no
    # verify reports what it cannot parse, but its exit code does not show
    # it: any output at all is a fault.
    if ! MANPATH=$tmp/stage/usr/$mandir systemd-analyze verify $man "$tmp/units/velka.service" \
        >"$tmp/verify" 2>&1 || [ -s "$tmp/verify" ]; then
        fail "systemd-analyze verify: $(cat "$tmp/verify")"
    fi
    ;;

deb)
    if ! command -v cpack >/dev/null || ! command -v dpkg-deb >/dev/null; then
        echo "cpack or dpkg-deb is not installed" >&2
        exit 77
    fi
    (cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/pkg") \
        >"$tmp/cpack.out" 2>&1 || fail "cpack: $(cat "$tmp/cpack.out")"
    set -- "$tmp"/pkg/*.deb
    if [ $# -ne 1 ] || [ ! -f "$1" ]; then
        fail "cpack made no one package: $(cat "$tmp/cpack.out")"
    fi
    deb=$1
    dpkg-deb -f "$deb" Package Version Architecture Depends >"$tmp/fields"
    grep -q '^Package: velka$' "$tmp/fields" || fail "package fields: $(cat "$tmp/fields")"
    grep -q '^Depends:.*libc6' "$tmp/fields" || fail "package fields: $(cat "$tmp/fields")"
    dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sed 's#^\./##' | sort >"$tmp/got"
    # Debian's additions: the copyright file and changelog, the manual page
    # compressed, the logrotate file.
    { expected_files /usr | sed 's#/velka\.1$#/velka.1.gz#'
      printf '%s\n' "usr/$docdir/copyright" "usr/$docdir/changelog.gz" etc/logrotate.d/velka
    } | sort >"$tmp/want"
    diff "$tmp/want" "$tmp/got" >"$tmp/diff" || fail "the package's files differ from the expected ones:
$(cat "$tmp/diff")"
    for script in postinst prerm postrm conffiles; do
        dpkg-deb --info "$deb" "$script" >/dev/null 2>&1 || fail "the package has no $script"
    done
    dpkg-deb -x "$deb" "$tmp/root"
    [ "$(exec_start "$tmp/root/usr/$unitdir/velka.service")" = "/usr/$bindir/velka" ] ||
        fail "the packaged unit starts '$(exec_start "$tmp/root/usr/$unitdir/velka.service")'"
    ;;

*)
    fail "unknown check $check"
    ;;
esac
echo "install $check: ok"
