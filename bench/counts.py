#!/usr/bin/python3
"""The general path's work per step, beside its simulated cost and its time.

    bench/counts.py --build build/bench [--kernels a,b] [--qx NAME=CONFIG ...] [--peers]

For each kernel and each library configuration: the counts of the counting
build (libQXmalloc_count.so: general mallocs, own-list nodes compared,
skip-chain stops, qx_up steps, rebuilds and the headers they rewrote,
collections, general frees, merges, reported pushes), then under
`valgrind --tool=callgrind --cache-sim=yes --branch-sim=yes` on the normal
build: instructions, D1 misses and mispredicted branches, and the time of one
step from qxb_micro (pinned to one CPU, a short run: a shared machine makes
it noisy).  All per step of the kernel.  With --peers the peers get the
simulated and timed columns too.  Prints a Markdown table.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench  # noqa: E402

HOST = ":qx_asizshft=4:qx_zeromalloc=1"
KERNELS = "pair_4096,general_16_64_4096,batch_256_1_512,batch_64_16_1040,churn_1000_8_512"
COUNTS = ["gmallocs", "nodes", "stops", "upsteps", "rebuilds", "rebuildhdrs", "collects", "gclooked",
          "merges", "reported"]


def envfor(pre, cfg):
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "MALLOC_CONFIG")}
    if pre:
        env["LD_PRELOAD"] = pre
    if cfg is not None:
        env["MALLOC_CONFIG"] = cfg
    return env


def counts(icount, lib, cfg, k, steps):
    out = subprocess.run([icount, k, str(steps)], env=envfor(lib, cfg), capture_output=True, text=True).stdout
    m = re.search(r"^counts (.*)$", out, re.M)
    return dict((kv.split("=")[0], float(kv.split("=")[1])) for kv in m.group(1).split()) if m else {}


def simulated(icount, pre, cfg, k, steps):
    with tempfile.NamedTemporaryFile(suffix=".cg") as f:
        p = subprocess.run(["valgrind", "--tool=callgrind", "--cache-sim=yes", "--branch-sim=yes",
                            f"--callgrind-out-file={f.name}", "--collect-atstart=no",
                            "--toggle-collect=qxb_measured", icount, k, str(steps)],
                           env=envfor(pre, cfg), capture_output=True, text=True)
        m = re.search(r"Collected : ([\d ]+)", p.stderr)
    if not m or p.returncode != 0:
        return None  # e.g. valgrind's small brk limit ran the kernel out of memory
    # Ir Dr Dw I1mr D1mr D1mw ILmr DLmr DLmw Bc Bcm Bi Bim
    v = [int(x) for x in m.group(1).split()]
    v += [0] * (13 - len(v))  # callgrind leaves out trailing zero counts
    return {"Ir": v[0] / steps, "D1miss": (v[4] + v[5]) / steps, "Bcm": (v[10] + v[12]) / steps}


def timed(micro, pre, cfg, k):
    p = subprocess.run(["taskset", "-c", str((os.cpu_count() or 2) - 1), micro, f"--benchmark_filter=^BM_{k}$",
                        "--benchmark_min_time=0.2", "--benchmark_repetitions=3",
                        "--benchmark_report_aggregates_only=true"],
                       env=envfor(pre, cfg), capture_output=True, text=True)
    m = re.search(rf"BM_{k}_median\s+([\d.]+) ns", p.stdout)
    return float(m.group(1)) if m else None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True)
    ap.add_argument("--kernels", default=KERNELS)
    ap.add_argument("--qx", action="append", default=[], metavar="NAME=CONFIG",
                    help="a library column with MALLOC_CONFIG=CONFIG (default: nq17=the wrapper's items)")
    ap.add_argument("--peers", action="store_true")
    ap.add_argument("--steps", type=int, default=20000)
    args = ap.parse_args()
    b = os.path.abspath(args.build)
    bench.prepare(b, ["QXmalloc", "QXmalloc_count", "qxb_icount", "qxb_micro"])
    lib = os.path.join(b, "libQXmalloc", "libQXmalloc.so")
    clib = os.path.join(b, "libQXmalloc", "libQXmalloc_count.so")
    icount = os.path.join(b, "bench", "qxb_icount")
    micro = os.path.join(b, "bench", "qxb_micro")
    cols = [tuple(v.partition("=")[::2]) for v in args.qx] or [("nq17", HOST + ":qx_nqalist=17:qx_missthrash=1000")]
    head = ["kernel", "allocator"] + COUNTS + ["instr", "D1 miss", "mispred", "ns"]
    print("| " + " | ".join(head) + " |")
    print("|---|---|" + "---:|" * (len(head) - 2))
    for k in args.kernels.split(","):
        rows = [(n, lib, clib, c) for n, c in cols]
        if args.peers:
            rows += [(n, pre, None, None) for n, pre, _, _ in bench.PEERS if pre is None or os.path.exists(pre)]
        for name, pre, cpre, cfg in rows:
            c = counts(icount, cpre, cfg, k, 10 * args.steps) if cpre else {}
            s = simulated(icount, pre, cfg, k, args.steps) or {}
            t = timed(micro, pre, cfg, k)
            cells = [f"{c[x]:.2f}" if x in c else "" for x in COUNTS]
            cells += [f"{s['Ir']:.0f}" if s else "n/a", f"{s['D1miss']:.2f}" if s else "n/a",
                      f"{s['Bcm']:.2f}" if s else "n/a", f"{t:.1f}" if t else "n/a"]
            print("| " + " | ".join([k, name] + cells) + " |", flush=True)


if __name__ == "__main__":
    main()
