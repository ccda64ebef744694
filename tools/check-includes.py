#!/usr/bin/env python3
"""Checks that every include of the product goes the way tools/include-rules allows.

Usage: tools/check-includes.py [source-root]   (default: the tree this script is in)
Exit 0 when every include is allowed, 1 with one line per fault otherwise.
"""
import fnmatch
import os
import re
import sys

CHECKED = ("common", "porting", "platform", "host")
SOURCES = (".h", ".hpp", ".c", ".cpp")
# Where a header named in an include is looked for after the including file's
# own folder (quoted includes), as the build's include paths have it.
INCLUDE_ROOTS = ("common", "porting", "host/include", "include/cmpi")
# Outside libraries named in the rules, by the headers that stand for them.
LIBRARIES = {"iniparser": ("iniparser.h", "dictionary.h"),
             "openssl": ("bio.h", "err.h", "evp.h", "pem.h", "rsa.h"),
             "curl": ("curl.h",)}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def read_rules(path):
    rules = []
    with open(path) as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].split()
            if not line:
                continue
            if len(line) < 2:
                sys.exit(f"{path}:{number}: a part needs at least one thing it may include")
            rules.append((line[0], line[1:]))
    return rules


def rule_for(rules, path):
    """The most specific rule for path: a file pattern before a folder, a longer folder first."""
    best = None
    for part, allowed in rules:
        if part.endswith("/"):
            if not path.startswith(part):
                continue
            weight = (0, len(part))
        else:
            if not fnmatch.fnmatchcase(path, part):
                continue
            weight = (1, len(part))
        if best is None or weight > best[0]:
            best = (weight, part, allowed)
    return best


def resolve(root, path, kind, name):
    """The tree path of an included header, or None for one outside the tree."""
    candidates = []
    if kind == '"':
        candidates.append(os.path.join(os.path.dirname(path), name))
    candidates.extend(os.path.join(r, name) for r in INCLUDE_ROOTS)
    for candidate in candidates:
        candidate = os.path.normpath(candidate)
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def allows(entry, path, target, library):
    if library is not None:
        return entry == f"<{library}>"
    if target is None:
        return False
    if entry == ".":
        return os.path.dirname(target) == os.path.dirname(path)
    if entry.endswith("/"):
        return target.startswith(entry)
    return fnmatch.fnmatchcase(target, entry)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    root = os.path.abspath(root)
    rules = read_rules(os.path.join(root, "tools", "include-rules"))
    faults = []
    checked = 0
    for top in CHECKED:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for name in sorted(files):
                if not name.endswith(SOURCES):
                    continue
                path = os.path.relpath(os.path.join(folder, name), root)
                rule = rule_for(rules, path)
                if rule is None:
                    faults.append(f"{path}: no line of tools/include-rules names its part")
                    continue
                _, part, allowed = rule
                checked += 1
                with open(os.path.join(root, path), errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        kind, header = m.groups()
                        target = resolve(root, path, kind, header)
                        library = None
                        if target is None:
                            base = os.path.basename(header)
                            library = next((lib for lib, names in LIBRARIES.items() if base in names), None)
                            if library is None:
                                if kind == '"':
                                    faults.append(f"{path}:{number}: \"{header}\" names no header of the tree"
                                                  " (one in another folder is named with its folder)")
                                continue
                        if not any(allows(entry, path, target, library) for entry in allowed):
                            what = f"<{library}>" if library else target
                            faults.append(f"{path}:{number}: includes {what}, which {part} may not"
                                          f" (may: {' '.join(allowed)})")
    for fault in faults:
        print(fault)
    if faults:
        print(f"include check: {len(faults)} fault(s); the rules are in tools/include-rules")
        return 1
    print(f"include check: {checked} files, every include goes the allowed way")
    return 0


if __name__ == "__main__":
    sys.exit(main())
