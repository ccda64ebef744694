#!/usr/bin/env bash
# Sets up a fresh machine, builds the provider and the broker host, and serves
# the sample job store through the host CLI inside a private sandbox (the
# machine's own /tmp, /var, /mnt and /usr/local/bin are never touched).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd -P)
cd "$root"

bash tools/setup-deps.sh
build="$root/build/demo"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCORVEX_BUILD_TESTS=OFF -DCORVEX_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

CORVEX_SANDBOX_KEEP="$build" exec bash tools/sandbox.sh bash tools/demo-session.sh "$build" "$@"
