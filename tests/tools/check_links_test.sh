#!/bin/sh
# The link check against a small tree: links that resolve (a file, a heading
# with inline code in it, a heading of the same file) pass, links inside code
# and with a scheme are not followed, and each broken one is named.
# Usage: check_links_test.sh <source-root>
set -u
src=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/docs"
cat >"$tree/docs/topic.md" <<'MD'
# Topic
## In tests (`cmpihost` library)
MD
cat >"$tree/README.md" <<'MD'
# Read me
[a](docs/topic.md) [b](docs/topic.md#in-tests-cmpihost-library) [c](#read-me) [d](https://example.invalid/x)
`[e](docs/gone.md)`

```
[f](docs/gone.md)
```
MD
failed=0
out=$(python3 "$src/tools/check-links.py" "$tree" 2>&1) ||
    { echo "FAIL: a tree whose links resolve was refused:"; printf '%s\n' "$out"; failed=1; }

printf '%s\n' '[g](gone.md) [h](topic.md#in-tests) [i](#nowhere)' >>"$tree/docs/topic.md"
out=$(python3 "$src/tools/check-links.py" "$tree" 2>&1)
rc=$?
expected='docs/topic.md:3: gone.md: no such file
docs/topic.md:3: topic.md#in-tests: no such heading in docs/topic.md
docs/topic.md:3: #nowhere: no such heading in docs/topic.md
link check: 3 of 6 links do not resolve'
if [ "$rc" -ne 1 ] || [ "$out" != "$expected" ]; then
    echo "FAIL: broken links: exit $rc, output:"; printf '%s\n' "$out"; failed=1
fi
[ "$failed" -eq 0 ] && echo "link check: every case as expected"
exit $failed
