#!/bin/sh
# Compiles the layout pins and the entry types for 32-bit ARM EABI (hard
# float), where 64-bit members are 8-byte aligned unlike i686. Nothing is
# linked or run.
# Usage: arm32_layout.sh <cmpi-include-dir> <tests/abi-source-dir>
# Exit 77 (skip) only when the cross compiler is missing.
set -u
inc=$1
src=$2
cc=${CORVEX_ARM_CC:-arm-linux-gnueabihf-gcc}
cxx=${CORVEX_ARM_CXX:-arm-linux-gnueabihf-g++}

for tool in "$cc" "$cxx"; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "SKIP: 32-bit ARM cross compiler '$tool' not found" \
             "(install g++-arm-linux-gnueabihf)"
        exit 77
    fi
done

if ! "$cc" -dM -E - </dev/null | grep -q '__ARM_EABI__'; then
    echo "FAIL: '$cc' does not target ARM EABI"
    exit 1
fi

flags="-DCMPI_PLATFORM_LINUX_GENERIC_GNU -I$inc -fsyntax-only -Wall -Wextra -Wshadow -Werror"
status=0
run() {
    echo "+ $*"
    "$@" || status=1
}
run "$cc" -std=c99 -pedantic-errors $flags "$src/abi_layout.c"
run "$cc" -std=c11 -pedantic-errors $flags "$src/abi_layout.c"
run "$cxx" -std=c++17 -pedantic-errors $flags "$src/abi_headers.cpp"
run "$cc" -std=c99 -pedantic-errors $flags "$src/abi_macros.c"
run "$cxx" -std=c++17 -pedantic-errors $flags "$src/abi_macros_cxx.cpp"
# Entry types, with these headers and with the stand-in SDK set.
common="$src/../../common"
run "$cxx" -std=c++17 -pedantic-errors $flags -I"$common" "$src/abi_entry_types.cpp"
run "$cxx" -std=c++17 -pedantic-errors -DCMPI_PLATFORM_LINUX_GENERIC_GNU -fsyntax-only -Wall \
    -Wextra -Wshadow -Werror -I"$src/sdk" -I"$common" "$src/abi_entry_types.cpp"

if [ "$status" -eq 0 ]; then
    echo "ARM EABI layout checks passed"
fi
exit "$status"
