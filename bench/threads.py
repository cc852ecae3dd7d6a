#!/usr/bin/python3
"""bench/threads.py BUILD OUT.md [--quick] [--lib NAME=PATH ...] [--tkernels-only]

The default (locked) build beside the unlocked one and the peers, with 1, 2, 4 and 8
threads: tests/threads/bench_threads.cpp (`threads_bench`, built in BUILD)
run under each allocator in a process of its own, the allocators taking
turns round by round.  Each figure is the median over the rounds of the
program's own best-of-3 time; mode 1 runs pinned to one CPU.  Writes a markdown section to OUT.md and
prints it.

Kernels: pair (malloc(24) + free), batch (256 blocks of 1..512 bytes freed
in shuffled order), general (malloc(64..4096) + free).  Modes: 1 (a process
that never started a thread), 1+idle (a second thread sleeps, so the
locked build runs its threaded entries), 2, 4 and 8 threads all working.
Then bench/tkernels.c (qxb_tkernels): larson, xstress, prodcons, scratch,
thrash, sh6, xmalloc, gthread and mstress at 1, 4 and 8 threads, wall time
(gthread: the time of one million iterations of each thread in a run of
fixed length) and peak RSS.
The unlocked library (libQXmalloc_st.so) stops a program that starts a
thread, so it runs mode 1 only.  --lib adds a column for another build of
the library (a before/after comparison in one run); --tkernels-only runs the
threaded programs alone.
"""
import math
import os
import statistics
import subprocess
import sys
import tempfile
import time

LIBDIR = "/usr/lib/x86_64-linux-gnu"
PEERS = [("jemalloc", "libjemalloc.so.2"), ("tcmalloc", "libtcmalloc_minimal.so.4"),
         ("mimalloc", "libmimalloc.so.2")]
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KERNELS = ["pair", "batch", "general"]
ALL_MODES = ["1", "1+idle", "2", "4", "8"]


def allocators(build, extra=()):
    lib = os.path.join(build, "libQXmalloc")
    out = [("QX-st", os.path.join(lib, "libQXmalloc_st.so"), ["1"]),
           ("QX", os.path.join(lib, "libQXmalloc.so"), ALL_MODES)]
    out += [(name, path, ALL_MODES) for name, path in extra]
    out.append(("glibc", None, ALL_MODES))
    for name, so in PEERS:
        path = os.path.join(LIBDIR, so)
        if os.path.exists(path):
            out.append((name, path, ALL_MODES))
    return [a for a in out if a[1] is None or os.path.exists(a[1])]


def pin_one():
    """The single-threaded mode runs on one CPU, the same for every
    allocator, so that migrations do not blur a difference of a few
    nanoseconds."""
    cpus = sorted(os.sched_getaffinity(0))
    cpu = cpus[len(cpus) // 2]
    return lambda: os.sched_setaffinity(0, {cpu})


def run_once(prog, preload, modes, qxcfg):
    if modes != ["1"] and "1" in modes:
        figures = run_once(prog, preload, ["1"], qxcfg)
        figures.update(run_once(prog, preload, [m for m in modes if m != "1"], qxcfg))
        return figures
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    env.pop("MALLOC_CONFIG", None)
    if preload:
        env["LD_PRELOAD"] = preload
    r = subprocess.run([prog, "3", ",".join(modes)], env=env, capture_output=True, text=True, timeout=600,
                       preexec_fn=pin_one() if modes == ["1"] else None)
    if r.returncode != 0:
        raise RuntimeError(f"{prog} under {preload}: exit {r.returncode}: {r.stderr[-400:]}")
    figures = {}
    for line in r.stdout.splitlines():
        f = line.split()
        if len(f) == 4 and f[0] in KERNELS:
            figures[(f[0], f[1])] = (float(f[2]), float(f[3]))
    return figures


TKERNELS = ["larson", "xstress", "prodcons", "scratch", "thrash", "sh6", "xmalloc", "gthread", "mstress"]
TCOUNTS = ["1", "4", "8"]


def run_tkernel(build, prog, preload, kernel, threads, qxcfg):
    """One run of bench/tkernels.c through qxb_run (its peak RSS is the
    program's own, not this interpreter's): (seconds, peak RSS in KiB)."""
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    env.pop("MALLOC_CONFIG", None)
    env["QXB_PRELOAD"] = preload or ""
    runner = os.path.join(build, "bench", "qxb_run")
    with tempfile.NamedTemporaryFile("r") as res:
        p = subprocess.run([runner, res.name, prog, kernel, threads], env=env, capture_output=True, text=True,
                           timeout=600)
        fields = open(res.name).read().split()
    if p.returncode != 0 or len(fields) < 3 or fields[2] != "0":
        raise RuntimeError(f"{prog} {kernel} {threads} under {preload}: exit {p.returncode}: {p.stderr[-400:]}")
    return float(p.stdout.split()[2]), int(fields[1])


def tkernels_section(build, allocs, rounds, qxcfg):
    prog = os.path.join(build, "bench", "qxb_tkernels")
    if not os.path.exists(prog) or not os.path.exists(os.path.join(build, "bench", "qxb_run")):
        return []
    allocs = [a for a in allocs if a[0] != "QX-st"]
    samples = {}
    for _ in range(rounds):
        for name, so, _modes in allocs:
            for k in TKERNELS:
                for t in TCOUNTS:
                    samples.setdefault((name, k, t), []).append(run_tkernel(build, prog, so, k, t, qxcfg))
    med = {key: (statistics.median(v[0] for v in vs), statistics.median(v[1] for v in vs))
           for key, vs in samples.items()}
    names = [a[0] for a in allocs]
    lines = ["", "### Threaded programs", "",
             "`bench/tkernels.c` (`qxb_tkernels`): larson (each thread replaces random blocks among its 1000 of "
             "8..1024 bytes; every round the blocks pass to new threads), xstress (blocks of 8..2000 bytes swapped "
             "through one shared table, so most frees are of another thread's blocks), prodcons (producer threads "
             "allocate 64..512 bytes, their consumers free them), scratch and thrash (cache-scratch and "
             "cache-thrash: 8-byte blocks allocated, written and freed by every thread, scratch after freeing a "
             "block the main thread made), sh6 (sh6bench-like: each thread allocates runs of 1000 blocks of "
             "rising sizes up to 1000 bytes, every fifth run up to 10000, and frees half in order, half in "
             "reverse), xmalloc (xmalloc-test-like: N threads allocate batches of 256 blocks of 8..1024 bytes "
             "and queue them, N other threads free them), gthread (the C library's own thread benchmark as it is described: each "
             "thread keeps 1000 live slots and replaces a random one at each iteration with a size of 4..32768 bytes drawn "
             "inverse-square, for a fixed time; the figure is the time of one million iterations of each thread), mstress "
             "(mstress-like: each thread keeps up to 2000 blocks, mostly 8..128 bytes and one in a hundred up to 64 KiB, "
             "allocates or frees at random and now and then swaps a block with a shared table, so blocks move between "
             "threads; 10 rounds of new threads). "
             f"Median of {rounds} runs, one process each, allocators taking turns.",
             "", "Wall time in ms (less is better):", "",
             "| kernel | threads | " + " | ".join(names) + " | QX / glibc |",
             "|---|---|" + "---:|" * (len(names) + 1)]
    for k in TKERNELS:
        for t in TCOUNTS:
            row = [f"{med[(n, k, t)][0] * 1e3:.1f}" if (n, k, t) in med else "" for n in names]
            ratio = ""
            if ("QX", k, t) in med and ("glibc", k, t) in med:
                ratio = f"{med[('QX', k, t)][0] / med[('glibc', k, t)][0]:.2f}"
            lines.append(f"| {k} | {t} | " + " | ".join(row) + f" | {ratio} |")
    lines += ["", "Peak RSS in MiB:", "",
              "| kernel | threads | " + " | ".join(names) + " | QX / glibc |",
              "|---|---|" + "---:|" * (len(names) + 1)]
    for k in TKERNELS:
        for t in TCOUNTS:
            row = [f"{med[(n, k, t)][1] / 1024:.1f}" if (n, k, t) in med else "" for n in names]
            ratio = ""
            if ("QX", k, t) in med and ("glibc", k, t) in med:
                ratio = f"{med[('QX', k, t)][1] / med[('glibc', k, t)][1]:.2f}"
            lines.append(f"| {k} | {t} | " + " | ".join(row) + f" | {ratio} |")
    # Geometric means relative to glibc over the kernel and thread-count
    # pairs every allocator ran.
    both = [(k, t) for k in TKERNELS for t in TCOUNTS if all((n, k, t) in med for n in names)]
    if both and "glibc" in names:
        def gm(n, i):
            v = [med[(n, k, t)][i] / med[("glibc", k, t)][i] for k, t in both]
            return math.exp(sum(math.log(x) for x in v) / len(v))
        lines += ["", f"Geometric mean relative to glibc over the {len(both)} kernel and thread-count pairs above "
                  "that every allocator ran:", "",
                  "| | " + " | ".join(names) + " |", "|---|" + "---:|" * len(names),
                  "| time | " + " | ".join(f"{gm(n, 0):.3f}" for n in names) + " |",
                  "| peak RSS | " + " | ".join(f"{gm(n, 1):.3f}" for n in names) + " |"]
    return lines


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    build, out_md = sys.argv[1], sys.argv[2]
    rounds = 3 if "--quick" in sys.argv else 5
    extra = [tuple(sys.argv[i + 1].split("=", 1)) for i, a in enumerate(sys.argv) if a == "--lib"]
    load0 = " ".join(f"{x:.1f}" for x in os.getloadavg())
    prog = os.path.join(build, "tests", "threads", "threads_bench")
    if not os.path.exists(prog):
        print(f"threads: {prog} is not built", file=sys.stderr)
        return 1
    allocs = allocators(build, extra)
    qxcfg = ""
    samples = {}
    for _ in range(0 if "--tkernels-only" in sys.argv else rounds):
        for name, so, modes in allocs:
            try:
                figures = run_once(prog, so, modes, qxcfg)
            except RuntimeError as e:
                # One allocator's failure (e.g. the unlocked build refusing
                # a program that started a thread) leaves its column empty.
                print(f"threads: {name}: {e}", file=sys.stderr)
                continue
            for key, val in figures.items():
                samples.setdefault((name,) + key, []).append(val)
    med = {k: (statistics.median(v[0] for v in vs), statistics.median(v[1] for v in vs))
           for k, vs in samples.items()}
    names = [a[0] for a in allocs]
    lines = [f"`bench/threads.py` running `threads_bench` (tests/threads/bench_threads.cpp), median of {rounds} "
             "rounds (each the best of 3), allocators taking turns. Mode 1: a process that never started a "
             "thread, pinned to one CPU; 1+idle: a second thread sleeps, so the locked build runs its threaded entries; 2, 4 and 8: "
             "all threads working. The unlocked build (QX-st) is for programs that never start a thread "
             "(it stops one that does) and runs mode 1 only. "
             "Both QX columns are a plain preload with no MALLOC_CONFIG.", "",
             "Time per call in ns (per thread):", "",
             "| kernel | mode | " + " | ".join(names) + " | QX / QX-st |",
             "|---|---|" + "---:|" * (len(names) + 1)]
    for k in KERNELS:
        for m in ALL_MODES:
            row = [f"{med[(n, k, m)][0]:.1f}" if (n, k, m) in med else "" for n in names]
            ratio = ""
            if ("QX-st", k, "1") in med and ("QX", k, m) in med:
                ratio = f"{med[('QX', k, m)][0] / med[('QX-st', k, '1')][0]:.2f}"
            lines.append(f"| {k} | {m} | " + " | ".join(row) + f" | {ratio} |")
    lines += ["", "Total rate in million calls per second (all threads together):", "",
              "| kernel | threads | " + " | ".join(n for n in names if n != "QX-st") + " |",
              "|---|---|" + "---:|" * (len(names) - 1)]
    for k in KERNELS:
        for m in ["1", "2", "4", "8"]:
            row = [f"{med[(n, k, m)][1]:.1f}" if (n, k, m) in med else "" for n in names if n != "QX-st"]
            lines.append(f"| {k} | {m} | " + " | ".join(row) + " |")
    lines += ["", "The last column compares the default (locked) build in each mode with the unlocked build in mode 1: "
              "within 1.15 in mode 1 is the single-threaded target. Once threads exist each thread allocates "
              "from an arena of its own and works on it without an atomic operation (an entry count that other "
              "threads fence with membarrier when they need the whole arena); frees of another thread's blocks "
              "go on the owner's remote-free list. Mode 1+idle is the thread that owns the library's arena with "
              "a second thread alive: the entry's owner test and count, not a lock. The per-thread figures at 2 "
              "to 8 threads are those of threads sharing a busy virtual machine's cores; the peers' per-thread "
              "figures rise there the same way.", ""]
    if "--tkernels-only" in sys.argv:
        lines = []
    lines += tkernels_section(build, allocs, rounds, qxcfg)
    # Commit, date and load when the measuring is over, the threaded programs included.
    commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True,
                            text=True).stdout.strip() or "unknown"
    load = " ".join(f"{x:.1f}" for x in os.getloadavg())
    lines[0:0] = ["## Threads: the default (locked) build beside the unlocked one and the peers", "",
                  f"Generated by `bench/run.sh` ({'--quick' if rounds == 3 else 'full'}); do not edit by hand. "
                  f"Finished {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, commit {commit}, "
                  f"{os.cpu_count()} CPUs, load average (1, 5, 15 min) at the start {load0}, at the end {load} "
                  "(the machine is shared: absolute times are noisy, the ratios within the run count).", ""]
    text = "\n".join(lines)
    with open(out_md, "w") as f:
        f.write(text)
    print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
