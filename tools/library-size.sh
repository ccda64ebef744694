#!/usr/bin/env bash
# Builds the provider library and its flasher program for x86-64 and for
# 32-bit ARM (armhf) as a controller image would ship them, strips a copy of
# each and prints the sizes. Only the library and the flasher are built (no
# host, tests or benchmarks), each in build/size-<arch>-<build type>.
# Usage: tools/library-size.sh [build type ...]   (default: RelWithDebInfo)
# CORVEX_BUILD_JOBS overrides the build parallelism (default: cores, at most 8).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd -P)
cd "$root"

types=("$@")
[ ${#types[@]} -gt 0 ] || types=(RelWithDebInfo)
cores=$(nproc)
jobs=${CORVEX_BUILD_JOBS:-$(( cores < 8 ? cores : 8 ))}
lib=libcmpiCorvex_ConcreteJobProvider.so.1
flasher=cmpiCorvex_ConcreteJobProvider-flasher

# size <build folder> <strip program> <file> -> "<unstripped> <stripped>" in bytes
sizes() {
  local dir=$1 strip=$2 file=$3 copy
  local built
  built=$(find "$dir" -name "$file" -print -quit)
  [ -n "$built" ] || { echo "library-size: $file not built in $dir" >&2; return 1; }
  built=$(readlink -f "$built")
  copy=$(mktemp)
  cp "$built" "$copy"
  "$strip" --strip-unneeded "$copy"
  echo "$(stat -c %s "$built") $(stat -c %s "$copy")"
  rm -f "$copy"
}

printf '%-7s %-15s %-40s %12s %12s %10s\n' arch "build type" file "built (B)" "stripped (B)" "KiB"
for type in "${types[@]}"; do
  for arch in x86-64 armhf; do
    build="$root/build/size-$arch-$type"
    flags=(-DCMAKE_BUILD_TYPE="$type" -DCORVEX_BUILD_HOST=OFF -DCORVEX_BUILD_TESTS=OFF
           -DCORVEX_BUILD_BENCH=OFF)
    strip=strip
    if [ "$arch" = armhf ]; then
      flags+=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/arm-linux-gnueabihf.cmake")
      strip=arm-linux-gnueabihf-strip
    fi
    cmake -S "$root" -B "$build" "${flags[@]}" >/dev/null
    cmake --build "$build" -j"$jobs" --target cmpiCorvex_ConcreteJobProvider >/dev/null
    for file in "$lib" "$flasher"; do
      read -r built stripped < <(sizes "$build" "$strip" "$file")
      printf '%-7s %-15s %-40s %12d %12d %10.1f\n' "$arch" "$type" "$file" "$built" "$stripped" \
        "$(awk -v b="$stripped" 'BEGIN { print b / 1024 }')"
    done
  done
done
