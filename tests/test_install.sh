#!/bin/sh
# test_install.sh CHECK BUILD_DIR SOURCE_DIR BINDIR MANDIR DOCDIR UNITDIR SYSUSERSDIR TMPFILESDIR
#
# The agent as Linux users install it. CHECK is one of:
#   files    cmake --install into a staging directory (DESTDIR) holds exactly
#            the executable, the manual page, the example VELKA.INI, the
#            systemd unit and the sysusers.d and tmpfiles.d files, the unit
#            starting the installed executable for whatever prefix the
#            install is given
#   manpage  the manual page renders without a warning
#   unit     systemd-analyze verify accepts the unit
#   deb      packaging/build-deb makes the Debian source package and its two
#            binary packages, velka and velka-tls (the HTTPS build), each
#            the other's conflict and replacement: the same files with
#            Debian's additions, the maintainer scripts debhelper makes and
#            the package's own steps; two builds in two directories make the
#            same .debs byte for byte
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
sysusersdir=$8
tmpfilesdir=$9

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

# expected_files PREFIX [DOCDIR]
expected_files() {
    printf '%s\n' "$1/$bindir/velka" "$1/$mandir/man1/velka.1" "$1/${2:-$docdir}/examples/VELKA.INI" \
        "$1/$unitdir/velka.service" "$1/$sysusersdir/velka.conf" "$1/$tmpfilesdir/velka.conf" |
        sed 's#^/##' | sort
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
    cmp -s "$s/$sysusersdir/velka.conf" "$src/packaging/velka.sysusers" || fail "the sysusers.d file differs"
    cmp -s "$s/$tmpfilesdir/velka.conf" "$src/packaging/velka.tmpfiles" || fail "the tmpfiles.d file differs"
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
    # What the page is for: each of these must be there. Bold and underline
    # as overstrikes, which sed takes out (groff 1.23 writes SGR escapes
    # unless told not to).
    GROFF_NO_SGR=1 $render "$page" 2>/dev/null | sed 's/.\x08//g' >"$tmp/text"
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
    for p in build-essential debhelper cmake libssl-dev; do
        dpkg -s "$p" 2>/dev/null | grep -q '^Status: install ok installed' || {
            echo "$p is not installed (scripts/install-deps package)" >&2
            exit 77
        }
    done
    # Two builds in two directories: the same .debs byte for byte.
    for b in a b; do
        DEB_BUILD_OPTIONS=${DEB_BUILD_OPTIONS:-parallel=4} sh "$src/packaging/build-deb" "$tmp/$b" \
            >"$tmp/$b.out" 2>&1 || fail "build-deb: $(cat "$tmp/$b.out")"
    done
    version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
    arch=$(dpkg --print-architecture)
    for p in velka velka-tls; do
        deb=$tmp/a/${p}_${version}_$arch.deb
        [ -f "$deb" ] || fail "no $deb: $(ls "$tmp/a")"
        cmp "$deb" "$tmp/b/${deb##*/}" || fail "two builds of the same tree differ: ${deb##*/}"
    done
    # A copy of the checkout that keeps its .git, on a machine without git:
    # the same upstream files, the same package.
    mkdir "$tmp/nogit" "$tmp/copy" "$tmp/copy/.git"
    for d in $(echo "$PATH" | tr ':' ' '); do
        # An empty directory on PATH (/usr/local/bin on a fresh machine)
        # leaves the pattern itself; a name is linked from the first
        # directory that has it, as the shell would find it.
        for f in "$d"/*; do
            [ -e "$f" ] || continue
            n=${f##*/}
            [ "$n" = git ] || [ -e "$tmp/nogit/$n" ] || [ -L "$tmp/nogit/$n" ] || ln -s "$f" "$tmp/nogit/$n"
        done
    done
    tar -t -z -f "$tmp/a/velka_${version%-*}.orig.tar.gz" | sed -n "s#^velka-${version%-*}/##p" |
        grep -v '/$' >"$tmp/orig.files"
    (cd "$src" && cp -P --parents $(cat "$tmp/orig.files") "$tmp/copy/") || fail "copying the tree"
    cp -R "$src/debian" "$tmp/copy/debian"
    PATH=$tmp/nogit DEB_BUILD_OPTIONS=${DEB_BUILD_OPTIONS:-parallel=4} \
        sh "$tmp/copy/packaging/build-deb" "$tmp/c" >"$tmp/c.out" 2>&1 ||
        fail "build-deb without git: $(cat "$tmp/c.out")"
    cmp "$tmp/a/velka_${version%-*}.orig.tar.gz" "$tmp/c/velka_${version%-*}.orig.tar.gz" ||
        fail "without git the upstream tarball differs"
    for p in velka velka-tls; do
        deb=$tmp/a/${p}_${version}_$arch.deb
        cmp "$deb" "$tmp/c/${deb##*/}" || fail "without git the package differs: ${deb##*/}"
    done
    [ -f "$tmp/a/velka_$version.dsc" ] || fail "no source package: $(ls "$tmp/a")"
    grep -q '^Format: 3.0 (quilt)$' "$tmp/a/velka_$version.dsc" || fail "the source package is not 3.0 (quilt)"
    grep -q '^Testsuite: autopkgtest$' "$tmp/a/velka_$version.dsc" || fail "the source package names no autopkgtest"
    tar -t -z -f "$tmp/a/velka_${version%-*}.orig.tar.gz" >"$tmp/orig"
    grep -q "^velka-${version%-*}/CMakeLists.txt$" "$tmp/orig" || fail "the upstream tarball has no CMakeLists.txt"
    if grep -q "^velka-${version%-*}/debian/" "$tmp/orig"; then fail "the upstream tarball holds debian/"; fi

    # Each package: its relations to the other, the installed files with
    # Debian's additions (the copyright file and changelog, the manual page
    # compressed, the one logrotate file of both), the settings' directory,
    # and the maintainer scripts: debhelper's parts (the user, the link in
    # the logs directory, the unit enabled, started and stopped, the purge)
    # and the package's own (the settings' directory, the move from the old
    # place, the purge of the settings and logs unless the other package is
    # installed).
    for p in velka velka-tls; do
        deb=$tmp/a/${p}_${version}_$arch.deb
        case $p in
        velka) other=velka-tls doc=$docdir ;;
        *) other=velka doc=$(dirname "$docdir")/velka-tls ;;
        esac
        dpkg-deb -f "$deb" Package Version Depends Conflicts Replaces Provides >"$tmp/fields"
        for want in "^Package: $p\$" "^Version: $version\$" '^Depends:.*libc6' '^Depends:.*systemd-sysusers' \
            "^Conflicts: $other\$" "^Replaces: $other\$"; do
            grep -q "$want" "$tmp/fields" || fail "$p: no '$want' in the fields: $(cat "$tmp/fields")"
        done
        case $p in
        velka)
            if grep -q -e '^Provides:' -e '^Depends:.*libssl' "$tmp/fields"; then fail "velka: $(cat "$tmp/fields")"; fi
            ;;
        *)
            for want in '^Provides: velka$' '^Depends:.*libssl3' '^Depends:.*ca-certificates'; do
                grep -q "$want" "$tmp/fields" || fail "$p: no '$want' in the fields: $(cat "$tmp/fields")"
            done
            ;;
        esac
        dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sed 's#^\./##' | sort >"$tmp/got"
        { expected_files /usr "$doc" | sed 's#/velka\.1$#/velka.1.gz#'
          printf '%s\n' "usr/$doc/copyright" "usr/$doc/changelog.Debian.gz" etc/logrotate.d/velka
        } | sort >"$tmp/want"
        diff "$tmp/want" "$tmp/got" >"$tmp/diff" || fail "$p: the package's files differ from the expected ones:
$(cat "$tmp/diff")"
        dpkg-deb -c "$deb" >"$tmp/contents"
        grep -q '^d.* \./etc/velka/$' "$tmp/contents" || fail "$p: the package has no /etc/velka"
        rm -rf "$tmp/root" "$tmp/control"
        dpkg-deb -x "$deb" "$tmp/root"
        [ "$(exec_start "$tmp/root/usr/$unitdir/velka.service")" = "/usr/$bindir/velka" ] ||
            fail "$p: the packaged unit starts '$(exec_start "$tmp/root/usr/$unitdir/velka.service")'"
        grep -q '^/var/log/velka/VELKA.LOG {' "$tmp/root/etc/logrotate.d/velka" ||
            fail "$p: logrotate: $(cat "$tmp/root/etc/logrotate.d/velka")"
        dpkg-deb -e "$deb" "$tmp/control"
        [ "$(cat "$tmp/control/conffiles")" = /etc/logrotate.d/velka ] ||
            fail "$p: conffiles: $(cat "$tmp/control/conffiles")"
        while IFS='|' read -r script want; do
            [ -f "$tmp/control/$script" ] || fail "$p has no $script"
            grep -q -F -- "$want" "$tmp/control/$script" || fail "$p: $script does not run '$want'"
        done <<WANT
postinst|systemd-sysusers \${DPKG_ROOT:+--root="\$DPKG_ROOT"} velka.conf
postinst|--create velka.conf
postinst|deb-systemd-helper enable 'velka.service'
postinst|deb-systemd-invoke \$_dh_action 'velka.service'
postinst|chmod 0750 /etc/velka
postinst|mv -T "\$old/VELKA.INI" /etc/velka/VELKA.INI
prerm|deb-systemd-invoke stop 'velka.service'
postrm|deb-systemd-helper purge 'velka.service'
postrm|rm -rf /etc/velka /var/log/velka
postrm|case "$p" in
WANT
        for script in postinst prerm postrm; do
            sh -n "$tmp/control/$script" || fail "$p: $script is not a valid shell script"
            if grep -q '#DEBHELPER#\|#PACKAGE#' "$tmp/control/$script"; then fail "$p: $script still holds a token"; fi
        done
    done
    ;;

*)
    fail "unknown check $check"
    ;;
esac
echo "install $check: ok"
