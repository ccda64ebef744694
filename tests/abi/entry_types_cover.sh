#!/bin/sh
# Every CMPI convenience macro (CB..., CM..., CD...) and every direct ft->
# entry call in the provider's sources (common/, porting/) must be named in
# abi_entry_types.cpp, so that a newly used broker entry gets its type
# checked too.
# Usage: entry_types_cover.sh <source-root>
set -u
root=$1
list="$root/tests/abi/abi_entry_types.cpp"
sources=$(find -H "$root/common" "$root/porting" -name '*.cpp' -o -name '*.h' | sort)
# shellcheck disable=SC2086
used=$( (grep -ohE '\b(CB|CM|CD)[A-Z][A-Za-z0-9]*[[:space:]]*\(' $sources | grep -v '^CMPI' |
         sed 's/[[:space:](]//g'
         grep -ohE 'ft->[A-Za-z0-9]+[[:space:]]*\(' $sources | sed 's/[[:space:](]//g') | sort -u)
status=0
for name in $used; do
    if ! grep -qE "(^|[^A-Za-z0-9])$name([^A-Za-z0-9]|\$)" "$list"; then
        echo "FAIL: $name is used by the provider but its entry is not checked in abi_entry_types.cpp"
        status=1
    fi
done
[ "$status" -eq 0 ] && echo "$(echo "$used" | wc -l) macros and entry calls, each checked"
exit "$status"
