# Shared by the scripts: the repository root, messages and the install step for Debian packages.
# Source it; it defines functions only and changes no shell option of the caller.

PAIRLANE_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

say() { printf '==> %s\n' "$*" >&2; }
die() { printf 'error: %s\n' "$*" >&2; exit 1; }

# Prints the packages of the given groups (see scripts/packages.txt), one a line.
packages_of() {
    local group
    for group in "$@"; do
        awk -v g="$group" '$1 == g { print $2 }' "$PAIRLANE_ROOT/scripts/packages.txt"
    done
}

# Prints those of the given packages that dpkg does not report as installed.
missing_packages() {
    local p
    for p in "$@"; do
        [ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null)" = installed ] || printf '%s\n' "$p"
    done
}

# Installs the missing packages of the given groups; apt is not called when none is missing.
ensure_packages() {
    command -v dpkg-query >/dev/null || die "this script expects Debian 12 (dpkg-query not found)"
    local -a wanted missing
    mapfile -t wanted < <(packages_of "$@")
    mapfile -t missing < <(missing_packages "${wanted[@]}")
    [ "${#missing[@]}" -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        printf 'error: missing Debian packages: %s\n' "${missing[*]}" >&2
        printf 'Install them as root, then run this script again:\n' >&2
        printf '  sudo apt-get update && sudo apt-get install -y %s\n' "${missing[*]}" >&2
        exit 1
    fi
    say "installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get -q -o DPkg::Lock::Timeout=300 update </dev/null \
        || die "apt-get update failed"
    apt-get -q -y -o DPkg::Lock::Timeout=300 install --no-install-recommends "${missing[@]}" </dev/null \
        || die "apt-get install ${missing[*]} failed"
}

# Configures and builds one CMake preset.
build_preset() {
    local preset=$1
    say "configuring and building the $preset preset"
    (cd "$PAIRLANE_ROOT" && cmake --preset "$preset" && cmake --build --preset "$preset") \
        || die "the $preset build failed"
}
