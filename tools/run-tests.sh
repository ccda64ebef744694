#!/usr/bin/env bash
# Sets up a fresh machine and runs the whole suite twice: a normal build and an
# AddressSanitizer + UndefinedBehaviorSanitizer build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd -P)
cd "$root"

bash tools/setup-deps.sh

jobs=$(nproc)
status=0
for variant in release asan; do
  build="$root/build/$variant"
  flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVEX_WERROR=ON)
  [ "$variant" = asan ] && flags+=(-DCORVEX_SANITIZE=ON -DCORVEX_BUILD_BENCH=OFF)
  echo "== $variant build"
  cmake -S "$root" -B "$build" "${flags[@]}" >/dev/null
  cmake --build "$build" -j"$jobs"
  echo "== $variant tests"
  if ! (cd "$build" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest --output-on-failure -j"$jobs" --timeout 600); then
    status=1
  fi
done
exit $status
