#!/bin/sh
# Runs a test program in a network namespace of its own with loopback up, where it may drop packets with
# nftables. Where that cannot be done (no root, no nft), the program runs as it is and its cases skip.
if command -v nft >/dev/null 2>&1 && command -v ip >/dev/null 2>&1 && unshare -n true 2>/dev/null; then
    exec unshare -n sh -c 'ip link set lo up && PAIRLANE_NETNS=1 exec "$0" "$@"' "$@"
fi
exec "$@"
