#!/usr/bin/env python3
"""The formatting check: every C and C++ file of the library, the tools, the
tests, the benchmarks and the examples must be as clang-format (the
project's .clang-format) writes it.

    format.py [--clang-format PATH] [--fix] [SOURCE_DIR]

Without --fix it lists the files that differ and the command that formats
them (exit 1); with --fix it formats them in place.  The formatting is that
of clang-format 14 (Debian 12's): another major version may break lines
differently, so with one the check is skipped (exit 77), and --fix refuses.
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys

DIRS = ["libQXmalloc", "tools", "tests", "bench", "examples"]
EXTS = (".c", ".cc", ".cpp", ".h", ".hpp")
MAJOR = 14


def sources(root):
    out = []
    for d in DIRS:
        for top, dirs, files in os.walk(os.path.join(root, d)):
            dirs[:] = sorted(x for x in dirs if not x.startswith(".") and x != "build")
            out += [os.path.join(top, f) for f in sorted(files) if f.endswith(EXTS)]
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--clang-format", default=None)
    ap.add_argument("--fix", action="store_true")
    ap.add_argument("root", nargs="?", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    a = ap.parse_args()
    root = os.path.normpath(a.root)
    tool = a.clang_format or shutil.which(f"clang-format-{MAJOR}") or shutil.which("clang-format")
    if not tool:
        print(f"format check skipped: clang-format {MAJOR} is not installed (Debian package clang-format)")
        return 77
    version = subprocess.run([tool, "--version"], capture_output=True, text=True).stdout
    m = re.search(r"version (\d+)\.", version)
    if not m or int(m.group(1)) != MAJOR:
        print(f"format check skipped: {tool} is {version.strip()!r}; the project's formatting is clang-format {MAJOR}'s")
        return 77
    files = sources(root)
    if a.fix:
        subprocess.run([tool, "-i"] + files, check=True)
        print(f"formatted {len(files)} files")
        return 0
    def differs(f):
        return subprocess.run([tool, "--dry-run", "--Werror", f], capture_output=True).returncode != 0

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        bad = [os.path.relpath(f, root) for f, d in zip(files, pool.map(differs, files)) if d]
    if not bad:
        print(f"format check: {len(files)} files formatted")
        return 0
    print(f"format check: {len(bad)} of {len(files)} files are not formatted as .clang-format says:")
    for f in bad:
        print(f"    {f}")
    print("Format them (from the source directory), then commit:")
    print(f"    {os.path.basename(tool)} -i " + " ".join(bad))
    print("or every file at once: python3 tests/checks/format.py --fix")
    return 1


if __name__ == "__main__":
    sys.exit(main())
