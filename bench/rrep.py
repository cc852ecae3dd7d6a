#!/usr/bin/python3
"""Random replacement beside the peers: bench/rrep.c (qxb_rrep) under each
allocator, plain preloads, taking turns run by run; medians of the rounds.

    bench/rrep.py BUILD [OUT.md] [--rounds N] [--msteps M] [--allocs QX,glibc,...]
                  [--lib NAME=PATH ...] [--kernels isq:0,uni:4,...]

Each figure is M steps per second over all threads (higher is better) and
the peak RSS in MiB of the run.  --lib adds a column for another build of
the library (for a before/after comparison in one run)."""
import argparse
import os
import statistics
import subprocess
import tempfile

LIBDIR = "/usr/lib/x86_64-linux-gnu"
PEERS = [("jemalloc", "libjemalloc.so.2"), ("tcmalloc", "libtcmalloc_minimal.so.4"),
         ("mimalloc", "libmimalloc.so.2")]
HEADER = """# Random replacement beside the peers

`bench/rrep.py` runs `bench/rrep.c` (`qxb_rrep`) under each allocator, plain
preloads, taking turns run by run; each figure is the median of the rounds.
Kernels: 1024 live blocks per thread, each step frees a random one and
allocates a random size in its place (`isq`: 4..32768 bytes drawn
inverse-square, `uni`: 8..1024 uniform; `-touch`: the first and last byte
written on allocation and the first read before the free); `larson`: each
thread keeps 1000 blocks of 8..1024 bytes (touched) and replaces random
ones, and every one of 20 rounds its blocks pass to a new thread. Threads
"none": the main thread, no thread ever started (the unlocked build runs
only there).
"""
KERNELS = ["isq:0", "uni:0", "isq-touch:0", "uni-touch:0", "isq:1", "uni:1", "isq:4", "uni:4",
           "isq-touch:4", "larson:1", "larson:4"]


def run(build, preload, kernel, threads, msteps):
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    env.pop("MALLOC_CONFIG", None)
    env["QXB_PRELOAD"] = preload or ""
    runner = os.path.join(build, "bench", "qxb_run")
    prog = os.path.join(build, "bench", "qxb_rrep")
    with tempfile.NamedTemporaryFile("r") as res:
        p = subprocess.run([runner, res.name, prog, kernel, threads, str(msteps)], env=env, capture_output=True,
                           text=True, timeout=600)
        fields = open(res.name).read().split()
    if p.returncode != 0 or len(fields) < 3 or fields[2] != "0":
        raise RuntimeError(f"{kernel} {threads} under {preload}: exit {p.returncode}: {p.stderr[-400:]}")
    return float(p.stdout.split()[2]), int(fields[1]) / 1024.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("out", nargs="?")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--msteps", type=float, default=20)
    ap.add_argument("--allocs", default="")
    ap.add_argument("--lib", action="append", default=[])
    ap.add_argument("--kernels", default=",".join(KERNELS))
    args = ap.parse_args()
    lib = os.path.join(args.build, "libQXmalloc")
    allocs = [("QX", os.path.join(lib, "libQXmalloc.so")), ("QX-st", os.path.join(lib, "libQXmalloc_st.so"))]
    for spec in args.lib:
        name, path = spec.split("=", 1)
        allocs.append((name, path))
    allocs.append(("glibc", None))
    for name, so in PEERS:
        if os.path.exists(os.path.join(LIBDIR, so)):
            allocs.append((name, os.path.join(LIBDIR, so)))
    if args.allocs:
        keep = args.allocs.split(",")
        allocs = [a for a in allocs if a[0] in keep]
    kernels = [tuple(k.split(":")) for k in args.kernels.split(",")]
    rates = {}
    rss = {}
    for _ in range(args.rounds):
        for k, t in kernels:
            for name, so in allocs:
                # The unlocked build stops a program that starts a thread.
                if "-st" in name and t != "0":
                    continue
                r, m = run(args.build, so, k, t, args.msteps)
                rates.setdefault((k, t, name), []).append(r)
                rss.setdefault((k, t, name), []).append(m)
    names = [a[0] for a in allocs]
    lines = ["| kernel | threads | " + " | ".join(names) + " |", "|---|---:|" + "---:|" * len(names)]
    mlines = list(lines)
    for k, t in kernels:
        row = [k, t if t != "0" else "none"]
        mrow = list(row)
        for n in names:
            v = rates.get((k, t, n))
            row.append(f"{statistics.median(v):.1f}" if v else "")
            m = rss.get((k, t, n))
            mrow.append(f"{statistics.median(m):.1f}" if m else "")
        lines.append("| " + " | ".join(row) + " |")
        mlines.append("| " + " | ".join(mrow) + " |")
    text = (HEADER + "\n%g M steps per thread, %d rounds, M steps per second over all threads:\n\n" %
            (args.msteps, args.rounds) +
            "\n".join(lines) + "\n\nPeak RSS, MiB:\n\n" + "\n".join(mlines) + "\n")
    print(text)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
