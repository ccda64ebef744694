#!/usr/bin/env bash
# Runs a command in a private sandbox: new mount and network namespaces,
# empty tmpfs on /tmp, /var, /mnt and /usr/local/bin (the product's fixed
# folders) and on the firmware key folder, loopback up. The repository and the folders named in
# CORVEX_SANDBOX_KEEP (colon-separated) stay reachable at their own paths.
set -euo pipefail

if [ -z "${CORVEX_IN_SANDBOX:-}" ]; then
  export CORVEX_IN_SANDBOX=1
  extra=()
  [ "$(id -u)" -eq 0 ] || extra=(--map-root-user)
  exec unshare --mount --net --fork "${extra[@]}" -- bash "$0" "$@"
fi

root=$(cd "$(dirname "$0")/.." && pwd -P)
keep=("$root")
IFS=: read -r -a more <<<"${CORVEX_SANDBOX_KEEP:-}"
for k in "${more[@]}"; do
  [ -n "$k" ] && [ -d "$k" ] && keep+=("$(cd "$k" && pwd -P)")
done

mount --make-rprivate /
fds=()
fd=20
for k in "${keep[@]}"; do
  eval "exec $fd<\"\$k\""
  fds+=("$fd")
  fd=$((fd + 1))
done

covered=(/tmp /var /mnt /usr/local/bin)
for d in "${covered[@]}"; do
  mkdir -p "$d"
  opts=mode=0755
  [ "$d" = /tmp ] && opts=mode=1777
  mount -t tmpfs -o "$opts" tmpfs "$d"
done
# The firmware key folder (the build's CORVEX_FIRMWARE_KEYS_DIR), empty: the
# machine's own keys stay out. Without root it cannot be made where missing.
keys=${CORVEX_FIRMWARE_KEYS_DIR:-/etc/corvex/firmware-keys}
if mkdir -p "$keys" 2>/dev/null || [ -d "$keys" ]; then
  mount -t tmpfs -o mode=0755 tmpfs "$keys"
fi
for i in "${!keep[@]}"; do
  k=${keep[$i]}
  for d in "${covered[@]}"; do
    case "$k/" in
      "$d"/*)
        mkdir -p "$k"
        mount --no-canonicalize --bind "/proc/self/fd/${fds[$i]}" "$k"
        ;;
    esac
  done
done
for f in "${fds[@]}"; do eval "exec $f<&-"; done
ip link set lo up 2>/dev/null || true
cd "$root"
exec "$@"
