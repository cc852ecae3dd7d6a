#!/usr/bin/env python3
"""Check the library's dynamic symbol table and its linkage.

The exported names must be exactly those of the checked-in list (one name a
line, '#' comments): everything else stays hidden.  The library may need no
shared object but the C library.
"""
import argparse
import subprocess
import sys


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nm", default="nm")
    ap.add_argument("--readelf", default="readelf")
    ap.add_argument("--expected", required=True)
    ap.add_argument("--soname", default="libQXmalloc.so.22")
    ap.add_argument("--also", action="append", default=[], help="a name this build exports beyond the list")
    ap.add_argument("library")
    a = ap.parse_args()
    ok = True

    want = set()
    for line in open(a.expected):
        line = line.split("#", 1)[0].strip()
        if line:
            want.add(line)
    want.update(a.also)
    out = subprocess.run([a.nm, "-D", "--defined-only", a.library], check=True, capture_output=True, text=True).stdout
    have = {f.split()[-1] for f in out.splitlines() if f.strip()}
    for name in sorted(want - have):
        print("missing export:", name)
        ok = False
    for name in sorted(have - want):
        print("unexpected export:", name)
        ok = False

    out = subprocess.run([a.readelf, "-d", a.library], check=True, capture_output=True, text=True).stdout
    needed = [l.split("[", 1)[1].rstrip("]") for l in out.splitlines() if "(NEEDED)" in l]
    if needed != ["libc.so.6"]:
        print("NEEDED entries:", needed, "expected only libc.so.6")
        ok = False
    soname = [l.split("[", 1)[1].rstrip("]") for l in out.splitlines() if "(SONAME)" in l]
    if soname != [a.soname]:
        print("SONAME:", soname)
        ok = False
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
