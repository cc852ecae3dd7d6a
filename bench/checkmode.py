#!/usr/bin/env python3
"""What the checking mode costs: the programs of the real-program suite
(tests/real/real.py, large inputs), the Python job of bench/real (every
object from the allocator) and the threaded kernels of bench/tkernels.c
(4 threads), each run with the plain preload and with QXMALLOC_CHECK=1,
the two taking turns; best of ROUNDS wall times.  Both runs of a program
must print the same.

    bench/checkmode.py --build build/release [--rounds 3] [--out bench/CHECKMODE.md]
                       [--programs sed,jq] [--check 1]

--build is a build tree with libQXmalloc.so (and bench/qxb_tkernels for the
kernels); --check is the QXMALLOC_CHECK value measured.
"""
import argparse
import importlib.util
import math
import os
import random
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TKERNELS = ["larson", "xstress", "prodcons", "scratch", "thrash"]


def load_suite():
    spec = importlib.util.spec_from_file_location("qx_real_suite", os.path.join(ROOT, "tests", "real", "real.py"))
    m = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(m)
    return m


def run(cmd, cwd, env, timeout):
    t = time.perf_counter()
    p = subprocess.run(cmd, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    return time.perf_counter() - t, p.returncode, p.stdout, p.stderr


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--out", default=os.path.join(HERE, "CHECKMODE.md"))
    ap.add_argument("--programs", default="")
    ap.add_argument("--check", default="1")
    ap.add_argument("--timeout", type=float, default=900)
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    lib = os.path.join(build, "libQXmalloc", "libQXmalloc.so")
    if not os.path.exists(lib):
        raise SystemExit(f"{lib} is not built")
    suite = load_suite()
    work = os.path.join(build, "checkmode-work")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)

    jobs = []  # (label, command, input dir, environment function)
    for name, (gen, _needs) in suite.PROGRAMS.items():
        d = os.path.join(work, name)
        os.makedirs(d)
        cmd = gen(d, "large", random.Random(1234))
        if shutil.which(cmd[0]) or os.path.exists(os.path.join(d, cmd[0])):
            jobs.append((name, cmd, d, suite.base_env))
    d = os.path.join(work, "python-malloc")
    os.makedirs(d)
    shutil.copy(os.path.join(HERE, "real", "py_workload.py"), d)
    jobs.append(("python-malloc", ["/usr/bin/python3", "py_workload.py", "3"], d,
                 lambda rd: dict(suite.base_env(rd), PYTHONMALLOC="malloc")))
    tk = os.path.join(build, "bench", "qxb_tkernels")
    if os.path.exists(tk):
        for k in TKERNELS:
            jobs.append((f"tkernels {k} 4", [tk, k, "4"], None, lambda rd: dict(os.environ)))
    if a.programs:
        keep = a.programs.split(",")
        jobs = [j for j in jobs if j[0] in keep]

    rows = []
    for label, cmd, inputs, envf in jobs:
        best = {"plain": math.inf, "check": math.inf}
        outs, fail = {}, ""
        for _ in range(a.rounds):
            for mode in ("plain", "check"):
                rd = os.path.join(work, "run")
                shutil.rmtree(rd, ignore_errors=True)
                if inputs:
                    shutil.copytree(inputs, rd)
                else:
                    os.makedirs(rd)
                env = envf(rd)
                env.pop("QXMALLOC_CHECK", None)
                env["LD_PRELOAD"] = lib
                if mode == "check":
                    env["QXMALLOC_CHECK"] = a.check
                try:
                    t, rc, out, err = run(cmd, rd, env, a.timeout)
                except subprocess.TimeoutExpired:
                    fail = f"{mode}: no result in {a.timeout:.0f} s"
                    continue
                if rc != 0:
                    fail = f"{mode}: exit {rc}: {err[-300:].decode(errors='replace')}"
                    continue
                # The kernels print their own time; the rest must match.
                outs.setdefault(mode, out if inputs else b"")
                best[mode] = min(best[mode], t)
        if not fail and outs.get("plain") != outs.get("check"):
            fail = "outputs differ"
        rows.append((label, best["plain"], best["check"], fail))
        print(f"{label}: plain {best['plain']:.3f} s, check {best['check']:.3f} s {fail}", file=sys.stderr,
              flush=True)

    ratios = [c / p for _, p, c, f in rows if not f and p > 0 and c < math.inf]
    geo = math.exp(sum(math.log(r) for r in ratios) / len(ratios)) if ratios else float("nan")
    lines = ["# The checking mode's cost", "",
             f"`bench/checkmode.py --build <dir> --rounds {a.rounds}`: wall time of each program with the plain "
             f"preload (`LD_PRELOAD=libQXmalloc.so`) and with `QXMALLOC_CHECK={a.check}` added, best of "
             f"{a.rounds}, the two taking turns. Programs: the real-program suite (`tests/real/real.py`, large "
             "inputs), the Python job with every object from the allocator, and the threaded kernels of "
             "`bench/tkernels.c` with 4 threads (pure allocation loops: the worst case, every cycle spent in "
             "the allocator).", "",
             "| program | plain (s) | checking (s) | checking / plain |", "|---|---:|---:|---:|"]
    for label, p, c, f in rows:
        ratio = f"{c / p:.2f}" if not f else f"FAILED: {f}"
        lines.append(f"| {label} | {p:.3f} | {c:.3f} | {ratio} |")
    lines += ["", f"Geometric mean of checking / plain: **{geo:.2f}** over {len(ratios)} programs; highest "
              f"{max(ratios):.2f}." if ratios else "", ""]
    real = [c / p for l, p, c, f in rows if not f and not l.startswith("tkernels")]
    if real:
        rg = math.exp(sum(math.log(r) for r in real) / len(real))
        lines += [f"Without the threaded kernels: geometric mean **{rg:.2f}**, highest {max(real):.2f}.", ""]
    text = "\n".join(lines)
    with open(a.out, "w") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    main()
