#!/usr/bin/env python3
"""Checks that the includes between the folders of src/ run downward.

The order (LAYOUT.md): app -> the concerns (account, live, engines, devices, ai) -> shell and
files -> net -> platform -> common. A folder includes its own headers and those of any layer
below it. Within one layer only the pairs listed in SIDEWAYS may include each other: shell and
files are one frame, and a concern uses another only where it needs that concern's service.
Live sessions and devices never include each other, and shell includes no concern.

  check_layers.py [--list] [SRC]

Prints every include that breaks the order and exits 1; with --list also prints how many
includes run between each pair of folders.
"""
import re
import sys
from collections import Counter
from pathlib import Path

LAYER = {
    "common": 0,
    "platform": 1,
    "net": 2,
    "shell": 3,
    "files": 3,
    "account": 4,
    "live": 4,
    "engines": 4,
    "devices": 4,
    "ai": 4,
    "app": 5,
}

# Includes allowed within one layer, (from, to).
SIDEWAYS = {
    ("shell", "files"),
    ("files", "shell"),
    ("live", "account"),  # live sessions read the signed-in account's token
    ("ai", "engines"),  # the AI control runs engine jobs
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".c", ".inc"}


def folder_of(path):
    """The top folder of a path relative to src/; "" for a file directly in src/."""
    parts = Path(path).parts
    return parts[0] if len(parts) > 1 else ""


def edge_problem(src, dst):
    """Why an include from folder `src` into folder `dst` breaks the order, or None."""
    if src == dst:
        return None
    if src not in LAYER:
        return f"{src or 'src/'} is not in the layer table (scripts/check_layers.py)"
    if dst not in LAYER:
        return f"{dst} is not in the layer table (scripts/check_layers.py)"
    if LAYER[dst] < LAYER[src]:
        return None
    if LAYER[dst] == LAYER[src] and (src, dst) in SIDEWAYS:
        return None
    if LAYER[dst] == LAYER[src]:
        return f"{src} may not include {dst}: they are side by side, and this pair is not allowed"
    return f"{src} may not include {dst}: {dst} is above it"


def includes_of(src_root):
    """(file relative to src/, its folder, the included folder, the include) for each include of
    a src/ file that names a top folder of src/."""
    src_root = Path(src_root)
    tops = {p.name for p in src_root.iterdir() if p.is_dir()}
    for f in sorted(src_root.rglob("*")):
        if not f.is_file() or f.suffix not in SOURCE_SUFFIXES:
            continue
        rel = f.relative_to(src_root)
        text = f.read_text(encoding="utf-8", errors="replace")
        for inc in INCLUDE.findall(text):
            head = inc.split("/", 1)[0]
            # A header beside the file ("impl.h") or outside src/ is no edge between folders.
            if "/" not in inc or head not in tops:
                continue
            yield str(rel), folder_of(rel), head, inc


def main(argv):
    listing = "--list" in argv
    args = [a for a in argv if a != "--list"]
    src_root = Path(args[0]) if args else Path(__file__).resolve().parent.parent / "src"
    bad = []
    edges = Counter()
    for rel, src, dst, inc in includes_of(src_root):
        if src != dst:
            edges[(src, dst)] += 1
        why = edge_problem(src, dst)
        if why:
            bad.append(f'src/{rel}: #include "{inc}": {why}')
    if listing:
        for (src, dst), n in sorted(edges.items()):
            print(f"{n:5} {src} -> {dst}")
    for line in bad:
        print(line)
    if bad:
        print(f"{len(bad)} include(s) break the layer order of LAYOUT.md "
              "(app -> concerns -> shell/files -> net -> platform -> common)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
