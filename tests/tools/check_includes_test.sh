#!/bin/sh
# The include check against a small tree that carries the real rules: each
# case adds one source file and expects the check's verdict and message.
# Usage: check_includes_test.sh <source-root>
set -u
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# case <name> <file> <include line> <expected exit> <expected text>
case_() {
    tree=$work/$1
    mkdir -p "$tree/tools" "$tree/common/base" "$tree/common/store" "$tree/common/jobs" \
        "$tree/include/cmpi" "$tree/porting"
    cp "$src/tools/include-rules" "$tree/tools/"
    : >"$tree/common/base/StorePaths.h"
    : >"$tree/common/store/StoreIndex.h"
    : >"$tree/common/cmpiCorvex_ConcreteJob.h"
    : >"$tree/include/cmpi/cmpift.h"
    mkdir -p "$(dirname "$tree/$2")"
    printf '%s\n' "$3" >"$tree/$2"
    out=$(python3 "$src/tools/check-includes.py" "$tree" 2>&1)
    rc=$?
    if [ "$rc" -ne "$4" ] || ! printf '%s\n' "$out" | grep -qF -- "$5"; then
        echo "FAIL $1: exit $rc, expected $4 with '$5'; output:"
        printf '%s\n' "$out"
        failed=1
    else
        echo "ok   $1"
    fi
}

case_ allowed        common/store/StoreFile.cpp '#include "base/StorePaths.h"' 0 'every include goes the allowed way'
case_ same_folder    common/store/StoreFile.cpp '#include "StoreIndex.h"' 0 'every include goes the allowed way'
case_ store_to_cim   common/store/StoreFile.cpp '#include "cmpiCorvex_ConcreteJob.h"' 1 \
    'common/store/StoreFile.cpp:1: includes common/cmpiCorvex_ConcreteJob.h, which common/store/ may not'
case_ store_to_cmpi  common/store/StoreFile.cpp '#include <cmpift.h>' 1 'includes include/cmpi/cmpift.h'
case_ jobs_to_ini    common/jobs/JobRecords.cpp '#include <iniparser.h>' 1 'includes <iniparser>'
case_ bare_name      common/jobs/JobRecords.cpp '#include "StoreIndex.h"' 1 '"StoreIndex.h" names no header'
case_ porting_to_cim porting/OEM_ConcreteJob.cpp '#include "cmpiCorvex_ConcreteJob.h"' 1 'which porting/OEM_ConcreteJob.* may not'
case_ no_rule        porting/newpart/Part.cpp '#include "base/StorePaths.h"' 1 'porting/newpart/Part.cpp: no line of tools/include-rules'
exit $failed
