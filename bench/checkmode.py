#!/usr/bin/env python3
"""What the checking mode costs: the programs of the real-program suite
(tests/real/real.py, large inputs), the Python job of bench/real (every
object from the allocator) and the threaded kernels of bench/tkernels.c
(4 threads), each run with the plain preload and with QXMALLOC_CHECK=1,
the two taking turns; best of ROUNDS wall times.  Both runs of a program
must print the same.  With --peers, the peers' checking modes beside: the C
library's allocator with its debug library and MALLOC_CHECK_=3, jemalloc
with junk filling (MALLOC_CONF=junk:true), tcmalloc's debug library, each
against the same allocator plain.

    bench/checkmode.py --build build/release [--rounds 3] [--out bench/CHECKMODE.md]
                       [--programs sed,jq] [--check 1] [--peers]

--build is a build tree with libQXmalloc.so (and bench/qxb_tkernels for the
kernels); --check is the QXMALLOC_CHECK value measured.  --threaded adds the
threaded real programs of tests/threads/threads_real.py (xz -T4, sort
--parallel, Python thread pools, git repack, node, perl threads): the time
of their preloaded runs, plain and checking, the library only.
"""
import argparse
import importlib.util
import math
import os
import shutil
import subprocess
import sys

from realjobs import load_suite, real_jobs
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TKERNELS = ["larson", "xstress", "prodcons", "scratch", "thrash"]
LIBDIR = "/usr/lib/x86_64-linux-gnu"
# (column, plain preload, plain environment, checking preload, checking environment)
PEERS = [
    ("glibc", None, {}, os.path.join(LIBDIR, "libc_malloc_debug.so.0"), {"MALLOC_CHECK_": "3"}),
    ("jemalloc", os.path.join(LIBDIR, "libjemalloc.so.2"), {}, os.path.join(LIBDIR, "libjemalloc.so.2"),
     {"MALLOC_CONF": "junk:true"}),
    ("tcmalloc", os.path.join(LIBDIR, "libtcmalloc_minimal.so.4"), {},
     os.path.join(LIBDIR, "libtcmalloc_minimal_debug.so.4"), {}),
]


def run(cmd, cwd, env, timeout):
    t = time.perf_counter()
    p = subprocess.run(cmd, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    return time.perf_counter() - t, p.returncode, p.stdout, p.stderr


def threaded(lib, check, rounds):
    """The threaded real programs: each case's preloaded runs timed, plain
    and with the checking mode, best of rounds; a case must give the same
    results as without the library in both."""
    import tempfile
    spec = importlib.util.spec_from_file_location("qx_threads_real",
                                                  os.path.join(ROOT, "tests", "threads", "threads_real.py"))
    m = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(m)
    plain_run = m.run
    spent = [0.0]

    def timed_run(cmd, with_lib, cwd, stdin=None, extra=None):
        t = time.perf_counter()
        r = plain_run(cmd, with_lib, cwd, stdin, extra)
        if with_lib:
            spent[0] += time.perf_counter() - t
        return r

    m.run = timed_run
    rows = []
    for prog, (exe, fn) in m.CASES.items():
        if exe and not shutil.which(exe):
            continue
        best, fail = {}, ""
        for _ in range(rounds):
            for mode in ("plain", "check"):
                os.environ.pop("QXMALLOC_CHECK", None)
                if mode == "check":
                    os.environ["QXMALLOC_CHECK"] = check
                spent[0] = 0.0
                with tempfile.TemporaryDirectory(prefix="qx_checkmode_") as tmp:
                    res = fn(tmp, lib)
                os.environ.pop("QXMALLOC_CHECK", None)
                if res is None:
                    fail = "cannot run here"
                    continue
                if any(ref != got or ref[0] != 0 for _, ref, got in res):
                    fail = f"{mode}: results differ"
                best[mode] = min(best.get(mode, math.inf), spent[0])
        rows.append((prog, best, fail))
        print(f"threaded {prog}: {best} {fail}", file=sys.stderr, flush=True)
    ratios = [b["check"] / b["plain"] for _, b, f in rows if not f and "plain" in b and "check" in b]
    geo = math.exp(sum(math.log(r) for r in ratios) / len(ratios)) if ratios else float("nan")
    out = ["", "Threaded real programs (`tests/threads/threads_real.py`: the preloaded runs of each case, summed; "
           f"best of {rounds}):", "", "| program | plain (s) | checking (s) | checking / plain |",
           "|---|---:|---:|---:|"]
    for prog, b, f in rows:
        if f:
            out.append(f"| {prog} | | | failed: {f} |")
        else:
            out.append(f"| {prog} | {b['plain']:.3f} | {b['check']:.3f} | {b['check'] / b['plain']:.2f} |")
    out += [f"| **geometric mean** | | | **{geo:.2f}** |", ""]
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--out", default=os.path.join(HERE, "CHECKMODE.md"))
    ap.add_argument("--programs", default="")
    ap.add_argument("--check", default="1")
    ap.add_argument("--timeout", type=float, default=900)
    ap.add_argument("--peers", action="store_true")
    ap.add_argument("--threaded", action="store_true")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    lib = os.path.join(build, "libQXmalloc", "libQXmalloc.so")
    if not os.path.exists(lib):
        raise SystemExit(f"{lib} is not built")
    suite = load_suite()
    work = os.path.join(build, "checkmode-work")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)

    jobs = real_jobs(suite, work)  # (label, command, input dir, environment function)
    tk = os.path.join(build, "bench", "qxb_tkernels")
    if os.path.exists(tk):
        for k in TKERNELS:
            jobs.append((f"tkernels {k} 4", [tk, k, "4"], None, lambda rd: dict(os.environ)))
    if a.programs:
        keep = a.programs.split(",")
        jobs = [j for j in jobs if j[0] in keep]

    # mode name -> (preload, environment additions); "plain" and "check" are the library's.
    modes = {"plain": (lib, {}), "check": (lib, {"QXMALLOC_CHECK": a.check})}
    pairs = [("QX", "plain", "check")]
    if a.peers:
        for name, pp, pe, cp, ce in PEERS:
            if all(x is None or os.path.exists(x) for x in (pp, cp)):
                modes[name] = (pp, pe)
                modes[name + "-check"] = (cp, ce)
                pairs.append((name, name, name + "-check"))
    rows = []
    for label, cmd, inputs, envf in jobs:
        best = {m: math.inf for m in modes}
        outs, fails = {}, {}
        for _ in range(a.rounds):
            for mode, (pre, extra) in modes.items():
                rd = os.path.join(work, "run")
                shutil.rmtree(rd, ignore_errors=True)
                if inputs:
                    shutil.copytree(inputs, rd)
                else:
                    os.makedirs(rd)
                env = envf(rd)
                for k in ("QXMALLOC_CHECK", "MALLOC_CHECK_", "MALLOC_CONF", "LD_PRELOAD"):
                    env.pop(k, None)
                if pre:
                    env["LD_PRELOAD"] = pre
                env.update(extra)
                try:
                    t, rc, out, err = run(cmd, rd, env, a.timeout)
                except subprocess.TimeoutExpired:
                    fails.setdefault(mode, f"no result in {a.timeout:.0f} s")
                    continue
                if rc != 0:
                    fails.setdefault(mode, f"exit {rc}: {err[-300:].decode(errors='replace')}")
                    continue
                # The kernels print their own time; the rest must match.
                outs.setdefault(mode, out if inputs else b"")
                best[mode] = min(best[mode], t)
        for m in modes:
            if m not in fails and m in outs and outs[m] != outs.get("plain"):
                fails[m] = "output differs"
        rows.append((label, best, dict(fails)))
        print(f"{label}: " + ", ".join(f"{m} {best[m]:.3f} s" for m in modes) + (f" {fails}" if fails else ""),
              file=sys.stderr, flush=True)

    def ratio(best, fails, p, c):
        if p in fails or c in fails or not best[p] < math.inf or not best[c] < math.inf:
            return None
        return best[c] / best[p]

    def geo(xs):
        return math.exp(sum(math.log(x) for x in xs) / len(xs)) if xs else float("nan")

    lines = ["# The checking mode's cost", "",
             f"`bench/checkmode.py --build <dir> --rounds {a.rounds}{' --peers' if a.peers else ''}`: wall "
             f"time of each program with the plain preload (`LD_PRELOAD=libQXmalloc.so`) and with "
             f"`QXMALLOC_CHECK={a.check}` added, best of {a.rounds}, all runs taking turns. Programs: the "
             "real-program suite (`tests/real/real.py`, large inputs), the Python job with every object from "
             "the allocator, and the threaded kernels of `bench/tkernels.c` with 4 threads (pure allocation "
             "loops: the worst case, every cycle spent in the allocator)." +
             (" Peers beside, each its checking mode against itself plain: glibc with `libc_malloc_debug.so` "
              "and `MALLOC_CHECK_=3`, jemalloc with `MALLOC_CONF=junk:true`, tcmalloc's debug library "
              "(`libtcmalloc_minimal_debug.so`)." if a.peers else ""), "",
             "| program | QX plain (s) | QX checking (s) | " + " | ".join(f"{n} checking / plain" for n, _, _ in pairs)
             + " |", "|---|---:|---:|" + "---:|" * len(pairs)]
    per = {n: [] for n, _, _ in pairs}
    per_real = {n: [] for n, _, _ in pairs}
    for label, best, fails in rows:
        cells = []
        for n, p, c in pairs:
            r = ratio(best, fails, p, c)
            if r is None:
                cells.append("failed: " + "; ".join(f"{m}: {fails[m]}" for m in (p, c) if m in fails)[:200]
                             .replace("|", "/").replace("\n", " "))
            else:
                cells.append(f"{r:.2f}")
                per[n].append(r)
                if not label.startswith("tkernels"):
                    per_real[n].append(r)
        lines.append(f"| {label} | {best['plain']:.3f} | {best['check']:.3f} | " + " | ".join(cells) + " |")
    lines.append("| **geometric mean** | | | " + " | ".join(f"**{geo(per[n]):.2f}**" for n, _, _ in pairs) + " |")
    lines.append("| geometric mean without the kernels | | | " +
                 " | ".join(f"{geo(per_real[n]):.2f}" for n, _, _ in pairs) + " |")
    lines.append("| highest | | | " + " | ".join(f"{max(per[n]):.2f}" if per[n] else "" for n, _, _ in pairs)
                 + " |")
    lines.append("")
    if a.threaded:
        lines += threaded(lib, a.check, a.rounds)
    text = "\n".join(lines)
    with open(a.out, "w") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    main()
