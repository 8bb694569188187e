#!/usr/bin/env bash
# The Debian packages of this build: their files and dependencies (no Qt in "pairlane"), lintian and
# hardening-check on them, the units checked by systemd-analyze, and install, upgrade, remove and purge in a
# throwaway root (an overlay over this machine's files in mount and network namespaces of its own, no systemd),
# which leaves nothing behind on the machine.
# usage: package_test.sh BUILD_DIR
set -uo pipefail
build=$1
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
skip() { echo "SKIPPED: $*"; exit 77; }
for tool in cpack dpkg-deb dpkg-shlibdeps file readelf systemd-analyze lintian hardening-check; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/packages.txt, group tests)"
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
core=$(ls "$work"/out/pairlane_*.deb 2>/dev/null | head -n 1)
gui=$(ls "$work"/out/pairlane-gui_*.deb 2>/dev/null | head -n 1)
[ -n "$core" ] && [ -n "$gui" ] || { ls "$work/out"; fail "cpack did not make both packages"; }
version=$(dpkg-deb -f "$core" Version)
for deb in "$core" "$gui"; do
    echo "$(basename "$deb"): $(stat -c %s "$deb") bytes, installed size $(dpkg-deb -f "$deb" Installed-Size) KiB"
done

# Every file each package installs, and nothing else.
files() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print $6 }' | sed 's#^\./##' | sort; }
files "$core" >"$work/core.files"
files "$gui" >"$work/gui.files"
diff -u - "$work/core.files" <<'LIST' || fail "the file list of pairlane"
usr/bin/pairlane
usr/lib/pairlane/pairlane-service
usr/lib/systemd/system/pairlane.service
usr/lib/systemd/user/pairlane.service
usr/share/doc/pairlane/changelog.Debian.gz
usr/share/doc/pairlane/copyright
usr/share/man/man1/pairlane.1.gz
LIST
diff -u - "$work/gui.files" <<'LIST' || fail "the file list of pairlane-gui"
usr/lib/pairlane/pairlane
usr/share/applications/pairlane.desktop
usr/share/doc/pairlane-gui/changelog.Debian.gz
usr/share/doc/pairlane-gui/copyright
usr/share/icons/hicolor/32x32/apps/pairlane.png
LIST
# Listed whole first: grep -q would end the pipe early, and pipefail would count tar's broken pipe.
coreListing=$(dpkg-deb -c "$core")
grep -q '^l.* \./usr/bin/pairlane -> \.\./lib/pairlane/pairlane-service$' <<<"$coreListing" \
    || fail "/usr/bin/pairlane is not a relative link to the service's program"

# pairlane carries no Qt: neither in its dependencies nor in any program it holds.
coreDepends=$(dpkg-deb -f "$core" Depends)
guiDepends=$(dpkg-deb -f "$gui" Depends)
echo "pairlane Depends: $coreDepends"
echo "pairlane-gui Depends: $guiDepends"
grep -qi 'qt\|libx\|libgl' <<<"$coreDepends" && fail "pairlane depends on a graphical library"
grep -q 'libc6 (>=' <<<"$coreDepends" || fail "no libc6 in pairlane's dependencies found by shlibdeps"
grep -q 'adduser' <<<"$coreDepends" || fail "pairlane's scripts call adduser, which it does not depend on"
grep -q "pairlane (= $version)" <<<"$guiDepends" || fail "pairlane-gui does not depend on pairlane $version"
grep -q 'libqt6widgets6' <<<"$guiDepends" || fail "no Qt in pairlane-gui's dependencies: the window needs it"
dpkg-deb -x "$core" "$work/core"
dpkg-deb -x "$gui" "$work/gui"
programs=()
while IFS= read -r f; do
    file -b "$f" | grep -q '^ELF' || continue
    programs+=("$f")
    case "$f" in "$work/core/"*)
        readelf -d "$f" | grep -i 'NEEDED.*\(qt\|libX\|libGL\|libxcb\)' && fail "$f links a graphical library" ;;
    esac
done < <(find "$work/core" "$work/gui" -type f)
[ "${#programs[@]}" -eq 2 ] || fail "expected the two programs, found: ${programs[*]}"
control=$(dpkg-deb --ctrl-tarfile "$core" | tar -t)
for script in postinst prerm postrm; do grep -q "$script" <<<"$control" || fail "pairlane has no $script"; done

# hardening-check: PIE, stack protector, fortified functions, read-only relocations, immediate binding.
# Its control-flow check looks for the ELF note of IBT and shadow stacks, which no program linked on Debian 12
# can carry: the C library's start files (Scrt1.o, crti.o, crtn.o) lack it, and the linker drops the note
# when one object does. That -fcf-protection took effect is checked by its marks instead: every function
# compiled with it begins with an endbr64 instruction.
for program in "${programs[@]}"; do
    hardening-check --nocfprotection "$program" >"$work/hardening.log" 2>&1 \
        || { cat "$work/hardening.log"; fail "hardening-check"; }
    if [ "$(uname -m)" = x86_64 ] && command -v objdump >/dev/null; then
        marks=$(objdump -d --no-show-raw-insn "$program" | grep -c endbr64)
        [ "$marks" -gt 100 ] || fail "$program: $marks endbr64 marks, not built with -fcf-protection"
    fi
done
echo "hardening-check: both programs pass"

# lintian, with the tags that remain and why each may stay.
declare -A allowed=(
    # The desktop entry starts the command "pairlane", which the package pairlane holds (pairlane-gui depends
    # on it at the same version); the command starts the window's program beside it in /usr/lib/pairlane.
    [pairlane-gui:desktop-command-not-in-package]=1
    # CPack strips with a plain "strip", which keeps the compilers' version strings in .comment (dh_strip
    # removes the section too); they take a few hundred bytes and change nothing at run time.
    [pairlane:binary-has-unneeded-section]=1
    [pairlane-gui:binary-has-unneeded-section]=1
    # The service comes as systemd units only; without systemd, "pairlane --service" runs from whatever
    # starts it (the manual page says how), so there is no SysV script to keep in step with the units.
    [pairlane:package-supports-alternative-init-but-no-init.d-script]=1
)
lintian --tag-display-limit 0 --display-info --pedantic "$core" "$gui" >"$work/lintian.log" 2>&1
lintianStatus=$?
cat "$work/lintian.log"
unexpected=0
while IFS= read -r line; do
    [[ "$line" =~ ^([EWIPXO]):\ ([^ :]+)(\ [a-z]+)?:\ ([^ ]+) ]] || continue
    tag="${BASH_REMATCH[2]}:${BASH_REMATCH[4]}"
    if [ -z "${allowed[$tag]:-}" ]; then
        echo "unexpected lintian tag: $line"
        unexpected=1
    fi
done <"$work/lintian.log"
[ "$unexpected" -eq 0 ] || fail "lintian"
[ "$lintianStatus" -le 1 ] || fail "lintian could not check the packages (status $lintianStatus)"

# systemd-analyze checks the units as installed, with the program of this build in the installed one's place.
mkdir -p "$work/verify/system" "$work/verify/user" "$work/man/man1" "$work/runtime"
cp "$work/core/usr/share/man/man1/pairlane.1.gz" "$work/man/man1/"
unit="$work/core/usr/lib/systemd/system/pairlane.service"
grep -q '^ExecStart=/usr/bin/pairlane --service' "$unit" || fail "the system unit does not start the installed command"
for key in StateDirectory=Pairlane RuntimeDirectory=pairlane Restart=on-failure NoNewPrivileges=yes \
    ProtectSystem=strict PrivateTmp=yes ProtectHome=yes AmbientCapabilities=CAP_NET_BIND_SERVICE User=pairlane \
    LimitNOFILE=65536 TasksMax=64; do
    grep -qx "$key" "$unit" || fail "the system unit lacks $key"
done
for kind in system user; do
    sed "s#/usr/bin/pairlane #$build/pairlane-service #" \
        "$work/core/usr/lib/systemd/$kind/pairlane.service" >"$work/verify/$kind/pairlane.service"
done
MANPATH="$work/man" systemd-analyze verify "$work/verify/system/pairlane.service" || fail "the system unit"
MANPATH="$work/man" XDG_RUNTIME_DIR="$work/runtime" systemd-analyze --user verify "$work/verify/user/pairlane.service" \
    || fail "the user unit"

# Install, upgrade, remove and purge, as root, in a throwaway root.
if [ "$(id -u)" -ne 0 ] || ! unshare --mount true 2>/dev/null; then
    echo "packages $(basename "$core") and $(basename "$gui") checked; install and purge skipped (needs root)"
    exit 0
fi
mkdir -p "$work/upper" "$work/overlay-work" "$work/root"
cp "$core" "$gui" "$work/"
unshare --mount --net --propagation private bash "$here/package_install_test.sh" "$work" "$(basename "$core")" \
    "$(basename "$gui")" "$version"
case $? in
    0) ;;
    77) skip "the packages were checked, but install and purge could not run here (no throwaway root)" ;;
    *) fail "install and purge" ;;
esac
echo "packages $(basename "$core") and $(basename "$gui") checked"
