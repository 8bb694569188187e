#!/usr/bin/env bash
# The Debian package of this build: its files, its dependencies, and its units checked by systemd-analyze.
# usage: package_test.sh BUILD_DIR PREFIX
set -uo pipefail
build=$1
prefix=${2#/}
skip() { echo "SKIPPED: $*"; exit 77; }
for tool in cpack dpkg-deb dpkg-shlibdeps file systemd-analyze; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/out/pairlane_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || fail "no package was made"

# Every file the package must install, and nothing else.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sed 's#^\./##' | sort >"$work/files"
sort >"$work/expected" <<LIST
$prefix/bin/pairlane
$prefix/bin/pairlane-service
$prefix/lib/systemd/system/pairlane.service
$prefix/lib/systemd/user/pairlane.service
$prefix/share/applications/pairlane.desktop
$prefix/share/icons/hicolor/32x32/apps/pairlane.png
$prefix/share/man/man1/pairlane.1.gz
LIST
diff -u "$work/expected" "$work/files" || fail "the package's file list"

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
grep -q 'libc6 (>=' <<<"$depends" || fail "no libc6 in the dependencies found by shlibdeps"
grep -q 'libqt6widgets6' <<<"$depends" || fail "no Qt in the dependencies: the window needs it"
# Listed whole first: grep -q would end the pipe early, and pipefail would count tar's broken pipe.
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t)
grep -q postinst <<<"$control" || fail "no postinst (it makes the pairlane user)"

dpkg-deb -x "$deb" "$work/root"
# The service's program needs none of the window's libraries.
if command -v readelf >/dev/null; then
    needed=$(readelf -d "$work/root/$prefix/bin/pairlane-service")
    grep -qi 'NEEDED.*qt' <<<"$needed" && fail "pairlane-service links Qt"
fi
grep -q '^ExecStart=/'"$prefix"'/bin/pairlane-service --service' "$work/root/$prefix/lib/systemd/system/pairlane.service" \
    || fail "the system unit does not start the installed program"
for key in StateDirectory=Pairlane RuntimeDirectory=pairlane Restart=on-failure NoNewPrivileges=yes \
    ProtectSystem=strict PrivateTmp=yes ProtectHome=yes AmbientCapabilities=CAP_NET_BIND_SERVICE User=pairlane; do
    grep -qx "$key" "$work/root/$prefix/lib/systemd/system/pairlane.service" || fail "the system unit lacks $key"
done

# systemd-analyze checks the units as installed, with the program of this build in the installed one's place.
mkdir -p "$work/verify/system" "$work/verify/user" "$work/man/man1" "$work/runtime"
cp "$work/root/$prefix/share/man/man1/pairlane.1.gz" "$work/man/man1/"
for kind in system user; do
    sed "s#/$prefix/bin/pairlane-service#$build/pairlane-service#" \
        "$work/root/$prefix/lib/systemd/$kind/pairlane.service" >"$work/verify/$kind/pairlane.service"
done
MANPATH="$work/man" systemd-analyze verify "$work/verify/system/pairlane.service" || fail "the system unit"
MANPATH="$work/man" XDG_RUNTIME_DIR="$work/runtime" systemd-analyze --user verify "$work/verify/user/pairlane.service" \
    || fail "the user unit"
echo "package $(basename "$deb") checked"
