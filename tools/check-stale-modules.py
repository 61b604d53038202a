#!/usr/bin/python3
"""Fail when a compiled module under apps/ has no source under src/apps/ any more.

A deleted .cpp leaves its .so behind in-tree, where Python would still import it.
"""
import pathlib
import sys

root = pathlib.Path(__file__).resolve().parent.parent
stale = []
for so in (root / "apps").rglob("*.so"):
    stem = so.name.split(".", 1)[0]
    src = root / "src" / so.parent.relative_to(root) / (stem + ".cpp")
    if not src.exists():
        stale.append(str(so.relative_to(root)))
if stale:
    sys.exit("compiled modules without a source (delete them): " + ", ".join(stale))
