#!/bin/sh
# Configures and builds the provider library with -DCMPI_INCLUDE_DIR naming
# the stand-in platform SDK headers in sdk/, as a platform build would: the
# provider's sources must compile against them unchanged. Same compilers
# (and toolchain file) as the build that runs it; nothing is run.
# Usage: sdk_provider.sh <source-root> <work-dir> <sdk-dir> [cmake -D... ...]
set -eu
root=$1
work=$2
sdk=$3
shift 3
cmake -S "$root" -B "$work" -DCMPI_INCLUDE_DIR="$sdk" \
    -DCORVEX_BUILD_HOST=OFF -DCORVEX_BUILD_TESTS=OFF -DCORVEX_BUILD_BENCH=OFF "$@" >/dev/null
cmake --build "$work" -j"${CORVEX_SDK_BUILD_JOBS:-4}" --target cmpiCorvex_ConcreteJobProvider
echo "the provider builds against the stand-in SDK headers in $sdk"
