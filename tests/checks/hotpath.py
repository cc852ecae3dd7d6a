#!/usr/bin/env python3
"""The hot-path check: the allocation entries of an optimised build stay
frame-free, call-free and short.

    hotpath.py [--objdump PATH] LIBRARY FUNCTION=LIMIT...

Each FUNCTION of LIBRARY (a static function may carry its C++ internal
name, _ZL<n>FUNCTION...) is disassembled: it fails when it pushes a
register, moves the stack pointer (a frame), calls anything (every way out
of an entry is a tail jump), or has more than LIMIT instructions.  A
function the compiler inlined everywhere has no body of its own and is
judged within its callers; one that none of the listed names has is an
error only when it is the only one.
"""
import argparse
import re
import subprocess
import sys

FRAME = re.compile(r"^(push|enter)|^(sub|add|lea|and|mov)\w*\s.*,%rsp$")
CALL = re.compile(r"^call")


def bodies(objdump, lib):
    out = subprocess.run([objdump, "-d", "--no-show-raw-insn", lib], capture_output=True, text=True,
                         check=True).stdout
    funcs, cur = {}, None
    for line in out.splitlines():
        m = re.match(r"^[0-9a-f]+ <([^>]+)>:$", line)
        if m:
            name = m.group(1)
            z = re.match(r"^_ZL(\d+)(\w+)$", name)
            if z:
                name = z.group(2)[: int(z.group(1))]
            cur = funcs.setdefault(name, [])
            continue
        m = re.match(r"^\s+[0-9a-f]+:\s+(\S.*)$", line)
        if m and cur is not None:
            cur.append(m.group(1).strip())
        elif not line.strip():
            cur = None
    return funcs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--objdump", default="objdump")
    ap.add_argument("lib")
    ap.add_argument("limits", nargs="+")
    a = ap.parse_args()
    funcs = bodies(a.objdump, a.lib)
    failures, seen = [], 0
    for item in a.limits:
        name, limit = item.split("=")
        body = funcs.get(name)
        if body is None:
            print(f"{name}: no body of its own (inlined into its callers)")
            continue
        seen += 1
        insns = [i for i in body if not i.startswith(("nop", "xchg   %ax,%ax", "cs nop", "data16"))]
        frame = [i for i in insns if FRAME.match(i)]
        calls = [i for i in insns if CALL.match(i)]
        print(f"{name}: {len(insns)} instructions (limit {limit}), {len(frame)} frame, {len(calls)} calls")
        if frame:
            failures.append(f"{name} builds a stack frame: {frame[0]!r}")
        if calls:
            failures.append(f"{name} calls out: {calls[0]!r}")
        if len(insns) > int(limit):
            failures.append(f"{name} has {len(insns)} instructions, more than its limit of {limit}")
    if seen == 0:
        failures.append("none of the functions has a body in " + a.lib)
    if failures:
        print(f"\nhot-path check FAILED for {a.lib}:")
        for f in failures:
            print("    " + f)
        print("Every allocation pays for these: keep the entries frame-free and call-free, with the slow work in\n"
              "tail-called functions.  A limit (tests/checks/CMakeLists.txt) is raised only with a measurement\n"
              "(bench/: the instruction counts of the micro kernels beside the peers) in the commit that needs it.")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
