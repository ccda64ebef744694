#!/usr/bin/env python3
"""Checks that every relative link of the tree's Markdown files resolves.

Usage: tools/check-links.py [source-root]   (default: the tree this script is in)
Checks README.md, docs/ and the folders' READMEs: a link to a file must name one
that exists, and a link to a heading (file.md#heading or #heading) one that the
file has, by the anchor the heading gets when the file is shown. Links with a
scheme (https:, mailto:) are not followed. Exit 0 when all resolve, 1 otherwise.
"""
import os
import re
import sys

SKIPPED = {".git", "build", ".cache", "Testing"}
LINK = re.compile(r"(!?)\[(?:[^\]\\]|\\.)*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
HEADING = re.compile(r"^ {0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
FENCE = re.compile(r"^ {0,3}(```|~~~)")


def markdown_files(root):
    found = []
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIPPED)
        for name in sorted(files):
            if name.endswith(".md"):
                found.append(os.path.relpath(os.path.join(folder, name), root))
    return found


def prose_lines(text, blank_code=True):
    """(line number, line) outside fenced code; inline code blanked out unless asked not to."""
    fenced = False
    for number, line in enumerate(text.split("\n"), 1):
        if FENCE.match(line):
            fenced = not fenced
            continue
        if fenced:
            continue
        if blank_code:
            line = re.sub(r"`[^`]*`", lambda m: " " * len(m.group(0)), line)
        yield number, line


def anchors(text):
    """The anchors of a file's headings, as they are made when it is shown."""
    seen = {}
    result = set()
    for _, line in prose_lines(text, blank_code=False):
        m = HEADING.match(line)
        if not m:
            continue
        title = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", m.group(2))
        slug = re.sub(r"[^\w\- ]", "", title.strip().lower()).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        result.add(slug if count == 0 else f"{slug}-{count}")
    return result


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    root = os.path.abspath(root)
    texts = {}

    def text_of(path):
        if path not in texts:
            with open(os.path.join(root, path), errors="replace") as f:
                texts[path] = f.read()
        return texts[path]

    faults = []
    links = 0
    for path in markdown_files(root):
        raw = text_of(path).split("\n")
        for number, line in prose_lines(text_of(path)):
            for m in LINK.finditer(line):
                target = raw[number - 1][m.start(2):m.end(2)]
                if re.match(r"^[a-zA-Z][a-zA-Z0-9+.-]*:", target):
                    continue
                links += 1
                file_part, _, anchor = target.partition("#")
                resolved = path if not file_part else os.path.normpath(
                    os.path.join(os.path.dirname(path), file_part))
                full = os.path.join(root, resolved)
                if not os.path.exists(full):
                    faults.append(f"{path}:{number}: {target}: no such file")
                    continue
                if anchor:
                    if not resolved.endswith(".md") or not os.path.isfile(full):
                        faults.append(f"{path}:{number}: {target}: a heading in something that is no Markdown file")
                    elif anchor not in anchors(text_of(resolved)):
                        faults.append(f"{path}:{number}: {target}: no such heading in {resolved}")
    for fault in faults:
        print(fault)
    if faults:
        print(f"link check: {len(faults)} of {links} links do not resolve")
        return 1
    print(f"link check: {links} links, every one resolves")
    return 0


if __name__ == "__main__":
    sys.exit(main())
