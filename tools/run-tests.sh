#!/usr/bin/env bash
# Sets up a fresh machine and runs the test variants, each in a build folder of
# its own under build/:
#   release  the whole suite, normal build
#   asan     the whole suite, AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan     the tests labelled "concurrency", ThreadSanitizer
#   armhf    the whole suite built for 32-bit ARM, run under qemu-arm
#   fuzz     a bounded smoke run of every libFuzzer target (clang)
# Usage: tools/run-tests.sh [variant ...]   (default: all, in that order)
# CORVEX_BUILD_JOBS / CORVEX_TEST_JOBS override the parallelism. Most test
# cases wait rather than compute, so ctest runs twice as many as there are cores.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd -P)
cd "$root"

all_variants=(release asan tsan armhf fuzz)
variants=("$@")
[ ${#variants[@]} -gt 0 ] || variants=("${all_variants[@]}")
for v in "${variants[@]}"; do
  case " ${all_variants[*]} " in
    *" $v "*) ;;
    *) echo "run-tests: unknown variant '$v' (${all_variants[*]})" >&2; exit 2 ;;
  esac
done

bash tools/setup-deps.sh

cores=$(nproc)
build_jobs=${CORVEX_BUILD_JOBS:-$(( cores < 8 ? cores : 8 ))}
test_jobs=${CORVEX_TEST_JOBS:-$(( 2 * build_jobs > 8 ? 2 * build_jobs : 8 ))}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# ARM test programs that start ARM programs of the build (the CLI, fwsim, the
# test binary itself) need the kernel to hand those to qemu: the qemu-arm entry
# of binfmt_misc (from qemu-user-binfmt). Says what it could not do; the tests
# concerned then skip with the reason.
setup_binfmt() {
  local dir=/proc/sys/fs/binfmt_misc conf=/usr/lib/binfmt.d/qemu-arm.conf sudo=
  [ "$(id -u)" -eq 0 ] || { command -v sudo >/dev/null && sudo="sudo -n"; }
  if [ ! -e "$dir/register" ]; then
    if [ "$(id -u)" -eq 0 ] || [ -n "$sudo" ]; then
      $sudo mount -t binfmt_misc binfmt_misc "$dir" 2>/dev/null || true
    fi
  fi
  if [ ! -e "$dir/register" ]; then
    echo "armhf: binfmt_misc is not mounted and cannot be mounted here (needs root):" \
         "tests that start ARM programs will be skipped"
    return 0
  fi
  if [ ! -e "$dir/qemu-arm" ] && [ -r "$conf" ]; then
    $sudo sh -c "cat '$conf' > '$dir/register'" 2>/dev/null || true
  fi
  if [ -e "$dir/qemu-arm" ] && ! grep -q '^enabled' "$dir/qemu-arm"; then
    $sudo sh -c "echo 1 > '$dir/qemu-arm'" 2>/dev/null || true
  fi
  if [ -e "$dir/qemu-arm" ] && grep -q '^enabled' "$dir/qemu-arm"; then
    echo "armhf: binfmt_misc hands ARM programs to $(sed -n 's/^interpreter //p' "$dir/qemu-arm")"
  else
    echo "armhf: could not register or enable qemu-arm in binfmt_misc (needs root):" \
         "tests that start ARM programs will be skipped"
  fi
}

# Lists the skipped test cases of the last ctest run with their reasons.
report_skips() {
  local log=$1/Testing/Temporary/LastTest.log
  [ -r "$log" ] || return 0
  awk '
    /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); next }
    /: Skipped$/             { getline why; print "  skipped " name ": " why; next }
    /^SKIP: /                { why = $0; sub(/^SKIP: /, "", why); print "  skipped " name ": " why }
  ' "$log"
}

# Names the test cases that passed only when run again (--repeat until-pass).
report_retries() {
  local log=$1/Testing/Temporary/LastTest.log
  [ -r "$log" ] || return 0
  awk '
    /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); next }
    /^Test Failed/ { failed[name] = 1 }
    /^Test Passed/ { if (name in failed) print "  passed on a second run: " name }
  ' "$log" | sort -u
}

# run_variant <name> <ctest selection...> -- <cmake flags...>
declare -A elapsed outcome
run_variant() {
  local name=$1 build="$root/build/$1" start=$SECONDS
  shift
  local select=()
  while [ "$1" != -- ]; do select+=("$1"); shift; done
  shift
  local target=()
  [ "$name" = tsan ] && target=(--target corvex_concurrency_tests)

  echo "== $name build"
  local ok=1
  if ! cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVEX_WERROR=ON "$@" >/dev/null ||
     ! cmake --build "$build" -j"$build_jobs" "${target[@]}"; then
    ok=0
  fi
  if [ $ok -eq 1 ]; then
    echo "== $name tests"
    (cd "$build" && ctest --output-on-failure -j"$test_jobs" --timeout 900 "${select[@]}") || ok=0
    report_skips "$build"
    report_retries "$build"
  fi
  elapsed[$name]=$(( SECONDS - start ))
  if [ $ok -eq 1 ]; then outcome[$name]=passed; else outcome[$name]=FAILED; fi
}

for v in "${variants[@]}"; do
  case $v in
    release) run_variant release -- ;;
    asan)    run_variant asan -- -DCORVEX_SANITIZE=ON -DCORVEX_BUILD_BENCH=OFF ;;
    tsan)    run_variant tsan -L concurrency -- -DCORVEX_TSAN=ON -DCORVEX_BUILD_BENCH=OFF ;;
    armhf)
      setup_binfmt
      # qemu-user now and then hangs a child forked from a busy multithreaded
      # program (the power-on-time command's middle process, say), which then
      # meets its bound: a failed case runs once more, and the report names it.
      run_variant armhf --repeat until-pass:2 -- -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/arm-linux-gnueabihf.cmake" \
        -DCORVEX_BUILD_BENCH=OFF ;;
    fuzz)
      run_variant fuzz -L fuzz -- -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DCORVEX_BUILD_FUZZ=ON -DCORVEX_SANITIZE=ON \
        -DCORVEX_BUILD_TESTS=OFF -DCORVEX_BUILD_HOST=OFF -DCORVEX_BUILD_BENCH=OFF ;;
  esac
done

echo "== summary"
status=0
for v in "${variants[@]}"; do
  printf '  %-8s %-7s %4d s\n' "$v" "${outcome[$v]}" "${elapsed[$v]}"
  [ "${outcome[$v]}" = passed ] || status=1
done
exit $status
