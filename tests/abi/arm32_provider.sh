#!/bin/sh
# Compiles the provider's sources for 32-bit ARM (hard float), with the same
# 64-bit time and file-offset switches as the build, so 32-bit-only faults
# (a 32-bit time_t among them) show on a 64-bit workstation. Nothing is linked.
# Usage: arm32_provider.sh <cmpi-include-dir> <source-root> <iniparser-include-dir>
# Exit 77 (skip) only when the cross compiler is missing.
set -u
inc=$1
root=$2
ini=$3
cxx=${CORVEX_ARM_CXX:-arm-linux-gnueabihf-g++}
if ! command -v "$cxx" >/dev/null 2>&1; then
    echo "SKIP: 32-bit ARM cross compiler '$cxx' not found (install g++-arm-linux-gnueabihf)"
    exit 77
fi
status=0
for src in $(cd "$root" && find common porting -name '*.cpp' | sort); do
    echo "+ $src"
    "$cxx" -std=c++17 -fsyntax-only -Wall -Wextra -Wshadow -Wconversion -Wno-sign-conversion \
        -Werror -DCMPI_PLATFORM_LINUX_GENERIC_GNU -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64 \
        -I"$inc" -I"$root/common" -I"$root/porting" -I"$ini" "$root/$src" || status=1
done
[ "$status" -eq 0 ] && echo "provider sources compile for ARM EABI"
exit "$status"
