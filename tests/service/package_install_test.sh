#!/usr/bin/env bash
# Installs, upgrades, removes and purges the packages in a throwaway root: this machine's files seen
# through an overlay whose changes go to WORK/upper, with /run and /tmp empty, so neither systemd nor a
# running service is there, as in a chroot or a container. Run by package_test.sh in a mount namespace
# of its own (unshare --mount), as root; everything it mounts goes when it ends.
# usage: package_install_test.sh WORK CORE_DEB GUI_DEB VERSION
set -uo pipefail
work=$1 core=$2 gui=$3 version=$4
root=$work/root
fail() { echo "FAILED (throwaway root): $*"; exit 1; }

# A machine whose kernel refuses an overlay over its root cannot have a throwaway root: nothing is tried.
mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/overlay-work" "$root" \
    || { echo "SKIPPED: cannot mount an overlay over / for a throwaway root"; exit 77; }
mount -t proc proc "$root/proc" || fail "cannot mount /proc"
mount --bind /dev "$root/dev" || fail "cannot bind /dev"
mount -t tmpfs tmpfs "$root/run" || fail "cannot mount /run"
mount -t tmpfs tmpfs "$root/tmp" || fail "cannot mount /tmp"
cp "$work/$core" "$work/$gui" "$root/tmp/"
for f in passwd group shadow gshadow; do cp "/etc/$f" "$work/$f.before"; done

in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }
# Triggers of other packages (the manual's index, the desktop's menus) are not this test's business.
dpkg_in_root() { in_root dpkg --no-triggers "$@" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg $*"; }; }

# The service's package alone, as on a server: the command works without the window's package.
getent -s files passwd pairlane >/dev/null && fail "this machine already has a user pairlane"
dpkg_in_root -i "/tmp/$core"
in_root getent passwd pairlane | grep -q ':/var/lib/Pairlane:/usr/sbin/nologin$' || fail "no system user pairlane"
in_root getent group pairlane >/dev/null || fail "no group pairlane"
[ -L "$root/etc/systemd/system/multi-user.target.wants/pairlane.service" ] || fail "the unit was not enabled"
[ -e "$root/run/systemd/system" ] && fail "systemd seems to run in the throwaway root"
[ "$(in_root pairlane --version)" = "pairlane ${version%-*}" ] || fail "pairlane --version"
in_root pairlane --help | grep -q -- '--service' || fail "pairlane --help"
in_root pairlane >"$work/said" 2>&1
status=$?
[ "$status" -eq 1 ] || fail "pairlane without its window exited with $status"
grep -q 'sudo apt-get install pairlane-gui' "$work/said" || { cat "$work/said"; fail "pairlane does not say how to get the window"; }
# The service runs from the package (root's own rules in a folder of the test), and ctl reaches it.
in_root sh -c 'XDG_CONFIG_HOME=/tmp/config pairlane --service --socket /tmp/control >/tmp/service.log 2>&1 &
    echo $! >/tmp/service.pid'
for _ in $(seq 50); do [ -S "$root/tmp/control" ] && break; sleep 0.1; done
in_root pairlane ctl --socket /tmp/control add 5001 5002 >"$work/said" 2>&1 || { cat "$work/said"; fail "ctl add"; }
in_root pairlane ctl --socket /tmp/control status | grep -q 5001 || fail "ctl status"
kill -TERM "$(cat "$root/tmp/service.pid")"
for _ in $(seq 50); do kill -0 "$(cat "$root/tmp/service.pid")" 2>/dev/null || break; sleep 0.1; done
kill -0 "$(cat "$root/tmp/service.pid")" 2>/dev/null && fail "the service did not end on SIGTERM"
grep -q 'Port1=5001' "$root/tmp/config/Pairlane/App.ini" || fail "the service did not save its rule"

# The window's package, then the same version again (an upgrade's path through the scripts).
dpkg_in_root -i "/tmp/$gui"
[ -x "$root/usr/lib/pairlane/pairlane" ] || fail "the window's program is not installed"
dpkg_in_root -i "/tmp/$core"
# The rules a service would have saved, and its socket's folder.
mkdir -p "$root/var/lib/Pairlane" "$root/run/pairlane"
echo '[Rule0]' >"$root/var/lib/Pairlane/App.ini"
in_root chown -R pairlane:pairlane /var/lib/Pairlane /run/pairlane

# Remove keeps the rules and the user; purge takes them, the group, the socket's folder and the unit's state.
dpkg_in_root -r pairlane-gui pairlane
[ -e "$root/usr/bin/pairlane" ] && fail "remove left /usr/bin/pairlane"
[ -f "$root/var/lib/Pairlane/App.ini" ] || fail "remove took the rules"
in_root getent passwd pairlane >/dev/null || fail "remove took the user"
dpkg_in_root -P pairlane-gui pairlane
in_root getent passwd pairlane >/dev/null && fail "purge left the user pairlane"
in_root getent group pairlane >/dev/null && fail "purge left the group pairlane"
[ -e "$root/var/lib/Pairlane" ] && fail "purge left /var/lib/Pairlane"
[ -e "$root/run/pairlane" ] && fail "purge left /run/pairlane"
in_root dpkg -s pairlane >/dev/null 2>&1 && fail "dpkg still knows pairlane"
for f in passwd group shadow gshadow; do
    cmp -s "$root/etc/$f" "$work/$f.before" || { diff "$work/$f.before" "$root/etc/$f"; fail "purge changed /etc/$f"; }
done
# Nothing of the packages is left anywhere the overlay recorded a change, but in dpkg's own records.
left=$(cd "$work/upper" && find . -iname '*pairlane*' -not -path './var/lib/dpkg/*' -not -path './var/log/*')
[ -z "$left" ] || fail "purge left: $left"
echo "install, upgrade, remove and purge in a throwaway root: nothing left"
