#!/usr/bin/python3
"""The tuning frontier: the library's own configuration keys swept over the
benchmark set, each point measured against glibc and the peers in the same run.

    bench/sweep.py --build build/bench [--rounds 2] [--programs python-malloc,perl,jq]
                   [--points FILE] [--md bench/SWEEP.md] [--png bench/sweep_frontier.png]
                   [--no-threads]

Every point is a MALLOC_CONFIG: the two host items
(":qx_asizshft=4:qx_zeromalloc=1") and the point's own, so the host defaults
with those items changed; a point whose items start with a number names
that row instead.  For each point and each peer the sweep
runs the micro-benchmarks (time only), the workloads, the threaded programs
of tkernels.c at 4 and 8 threads and a set of real programs (time and peak
RSS), taking turns run by run as bench.py does, and reports two geometric
means relative to glibc: time over every benchmark, peak RSS over the
workloads, threaded programs and real programs.  The scatter plot (gnuplot) shows
every point and peer in that plane; the points nearest the origin along both
axes are the frontier.  Standard library only; reuses bench.py's runners.
"""
import argparse
import json
import math
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench  # noqa: E402

HOST = ":qx_asizshft=4:qx_zeromalloc=1"

# Every point without a number runs the host defaults (what a plain preload
# gets: quick classes up to 4600 bytes, those above 528 bytes sharing quick
# arenas, the finer size tiers to 16 MiB, the free lists found through a
# bitmap, memory given back) with only its own items changed.  Under the
# bitmap search the skip-chain keys (qx_flsearh, qx_missthrash) do nothing,
# so no point sweeps them.

# Configuration 1's size tiers: 32-byte steps to 3840 bytes, 4 KiB steps to
# 32 KiB, 256 KiB steps to 1 MiB (130 lists).
C1TIERS = (":qx_xf[0].qx_flindx=120:qx_xf[0].qx_szshft=5:qx_xf[1].qx_flindx=127:qx_xf[1].qx_szshft=12"
           ":qx_xf[2].qx_flindx=129:qx_xf[2].qx_szshft=18")
# Configuration 2's size tiers.
C2TIERS = (":qx_xf[0].qx_flindx=90:qx_xf[0].qx_szshft=5:qx_xf[1].qx_flindx=105:qx_xf[1].qx_szshft=12"
           ":qx_xf[2].qx_flindx=109:qx_xf[2].qx_szshft=16")
# The host tiers cut at 1 MiB: 16-byte steps to 1920 bytes, 2 KiB steps to
# 62 KiB, 64 KiB steps to 1 MiB (166 lists instead of the host's 406).
FINE1M = (":qx_xf[0].qx_flindx=120:qx_xf[0].qx_szshft=4:qx_xf[1].qx_flindx=150:qx_xf[1].qx_szshft=11"
          ":qx_xf[2].qx_flindx=166:qx_xf[2].qx_szshft=16")

# (name, items, what the point tries).  Items that start with a digit are a
# whole MALLOC_CONFIG naming a row; the others follow the host items.
POINTS = [
    ("c1", "1", "configuration 1 named: as written with the host items only (grain 16, malloc(0) a block; "
     "quick classes up to 72 bytes, the skip chain, nothing given back)"),
    ("host", "", "the host defaults, what a plain preload gets (quick classes up to 4600 bytes)"),
    ("nq17", ":qx_nqalist=17", "quick classes up to 264 bytes"),
    ("nq33", ":qx_nqalist=33", "quick classes up to 520 bytes, none shared (QX-nq33 of the report)"),
    ("nq65", ":qx_nqalist=65", "quick classes up to 1032 bytes"),
    ("nq129", ":qx_nqalist=129", "quick classes up to 2056 bytes"),
    ("nq257", ":qx_nqalist=257", "quick classes up to 4104 bytes"),
    ("p0", ":qx_ntopromo=0", "promoted at the first request (20 in the rows)"),
    ("p200", ":qx_ntopromo=200", "promoted after 200 requests"),
    ("p2000", ":qx_ntopromo=2000", "promoted after 2000 requests"),
    ("s2-30", ":qx_minslots=2:qx_maxslots=30", "small holding blocks (2 to 30 slots; 10 to 120 in the rows)"),
    ("s4-60-a6", ":qx_minslots=4:qx_maxslots=60:qx_adjfactor=6", "slow growth (factor 6/16, 4 to 60 slots)"),
    ("a24", ":qx_adjfactor=24", "fast growth (24/16; 12/16 in the rows)"),
    ("ms5", ":qx_maxsrch=5", "own-list search budget 5 nodes (20 in the rows)"),
    ("ms80", ":qx_maxsrch=80", "own-list search budget 80 nodes"),
    ("gc0", ":qx_gcthresh=0", "collection whenever the search budget runs out"),
    ("gc1M", ":qx_gcthresh=1048576", "collection after 1 MiB freed (80 KiB in the rows)"),
    ("tiers1", C1TIERS, "configuration 1's size tiers (130 lists)"),
    ("tiers2", C2TIERS, "configuration 2's size tiers"),
    ("fine1M", FINE1M, "the host tiers cut at 1 MiB (166 lists): larger blocks share the top list"),
    ("nq33-s2-30", ":qx_nqalist=33:qx_minslots=2:qx_maxslots=30",
     "520-byte classes with small holding blocks: the least held per thread arena"),
]


def point_config(items):
    return items if items[:1].isdigit() else HOST + items


def gmean(vals):
    vals = [v for v in vals if v and v > 0]
    return math.exp(sum(math.log(v) for v in vals) / len(vals)) if vals else None


def med(v):
    return statistics.median(v) if v else None


# The threaded programs of tkernels.c the sweep runs (kernel, threads).
TKERNELS = [("larson", "4"), ("larson", "8"), ("xstress", "8"), ("prodcons", "8"), ("sh6", "4"), ("sh6", "8"),
            ("xmalloc", "4"), ("xmalloc", "8")]


def tkernels(build, allocs, rounds, results):
    """Wall time and peak RSS of the threaded programs through qxb_run.  Their
    checksums depend on how the threads interleave, so they are not compared."""
    exe = os.path.join(build, "bench", "qxb_tkernels")
    if not os.path.exists(exe):
        return
    data = results.setdefault("threads", {})
    for k, t in TKERNELS:
        entry = data.setdefault(f"{k}_{t}", {"time": {}, "rss": {}, "check": {}, "failed": {}})
        for _ in range(rounds):
            for a in allocs:
                if a.get("broken") or a.get("micro_only"):
                    continue
                wall, rss, rc, out, err = bench.run_rss([exe, k, t], a)
                if rc != 0:
                    entry["failed"][a["name"]] = f"status {rc}: {err.strip()[-200:]}"
                    continue
                entry["time"].setdefault(a["name"], []).append(wall)
                entry["rss"].setdefault(a["name"], []).append(rss)
        if "glibc" in entry["failed"]:
            entry["skipped"] = "the run on glibc failed: " + entry["failed"]["glibc"]
        bench.log(f"sweep: threaded {k} {t} done")


SECTIONS = ("work", "threads", "real")


def summarize(results, names):
    """Per allocator: (time geometric mean over everything, peak-RSS geometric
    mean over workloads and programs), both relative to glibc, and the count
    of benchmarks where it is slower than glibc."""
    out = {}
    for an in names:
        times, rss, slower, n = [], [], 0, 0
        for b, per in results.get("micro", {}).items():
            if b.startswith("_") or an not in per or "glibc" not in per:
                continue
            r = med(per[an]) / med(per["glibc"])
            times.append(r)
            n += 1
            slower += r > 1
        for sec in SECTIONS:
            for b, e in results.get(sec, {}).items():
                if e.get("skipped") or an not in e["time"] or "glibc" not in e["time"]:
                    continue
                r = med(e["time"][an]) / med(e["time"]["glibc"])
                times.append(r)
                n += 1
                slower += r > 1
                if e["rss"].get(an) and e["rss"].get("glibc"):
                    rss.append(med(e["rss"][an]) / med(e["rss"]["glibc"]))
        out[an] = {"time": gmean(times), "rss": gmean(rss), "slower": slower, "n": n}
    return out


def plot(summary, png, points):
    if not shutil.which("gnuplot"):
        bench.log("sweep: gnuplot missing, no chart")
        return
    dat = png + ".dat"
    with open(dat, "w") as f:
        for an, s in summary.items():
            if s["time"] and s["rss"]:
                kind = 0 if an in points else 1
                f.write(f"{s['time']:.4f} {s['rss']:.4f} \"{an}\" {kind}\n")
    script = f"""
set terminal pngcairo size 1100,800 font 'sans,10' noenhanced
set output '{png}'
set title 'Tuning frontier: geometric means relative to glibc (lower left is better)'
set xlabel 'time / glibc (micro, workloads, threaded programs, real programs)'
set ylabel 'peak RSS / glibc (workloads, threaded programs, real programs)'
set grid
set offsets 0.02, 0.06, 0.03, 0.03
set key off
plot '{dat}' using 1:($4==0?$2:1/0) with points pt 7 ps 1.2 lc rgb '#1f77b4', \\
     '' using 1:($4==1?$2:1/0) with points pt 5 ps 1.5 lc rgb '#d62728', \\
     '' using 1:2:3 with labels offset 0.6,0.6 left font 'sans,8'
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=False)
    os.unlink(dat)


def write_md(path, summary, points, meta, results):
    lines = ["# Tuning frontier", "",
             "Generated by `bench/sweep.py`; do not edit by hand. Each point is the library with "
             f"`MALLOC_CONFIG={HOST}` followed by its items (the host defaults with those items changed), "
             "or, where the items start with a number, with that `MALLOC_CONFIG`; peers in the same run, taking turns "
             "run by run. Time: geometric mean of the time relative to glibc over the micro-benchmarks, "
             "workloads, threaded programs and real programs; peak RSS: over the workloads, threaded programs "
             "and real programs. Lower is better.",
             "",
             f"- Date: {meta['date']}, commit {meta['commit']}, {meta['seconds']} s, rounds {meta['rounds']}, "
             f"workload scale {meta['scale']}, programs {', '.join(meta['programs'])}",
             f"- Load average at the start and the end: {meta['load']} on {os.cpu_count()} CPUs "
             "(a shared machine: absolute times are noisy, the ratios within the run count)",
             "", "![tuning frontier](sweep_frontier.png)", "",
             "| point | items | time / glibc | peak RSS / glibc | slower than glibc | what it tries |",
             "|---|---|---:|---:|---:|---|"]
    desc = {n: (items, d) for n, items, d in POINTS}
    for an, s in sorted(summary.items(), key=lambda kv: (kv[1]["time"] or 9)):
        items, d = desc.get(an, ("(peer)", ""))
        t = f"{s['time']:.3f}" if s["time"] else "n/a"
        r = f"{s['rss']:.3f}" if s["rss"] else "n/a"
        lines.append(f"| {an} | `{point_config(items) if items != '(peer)' else items}` | {t} | {r} | "
                     f"{s['slower']} of {s['n']} | {d} |")
    lines += ["", "## Peak RSS per benchmark (MiB, median)", ""]
    rows = []
    names = list(summary)
    for sec in SECTIONS:
        for b, e in results.get(sec, {}).items():
            rows.append([b] + [f"{med(e['rss'][an]) / 1024:.1f}" if e["rss"].get(an) else "n/a" for an in names])
    lines.append("| benchmark | " + " | ".join(names) + " |")
    lines.append("|---|" + "---:|" * len(names))
    lines += ["| " + " | ".join(r) + " |" for r in rows]
    lines += ["", "## Time per benchmark relative to glibc (median)", ""]
    lines.append("| benchmark | " + " | ".join(names) + " |")
    lines.append("|---|" + "---:|" * len(names))
    for b, per in results.get("micro", {}).items():
        if b.startswith("_") or "glibc" not in per:
            continue
        lines.append("| " + " | ".join([b] + [f"{med(per[an]) / med(per['glibc']):.2f}" if per.get(an) else "n/a"
                                              for an in names]) + " |")
    for sec in SECTIONS:
        for b, e in results.get(sec, {}).items():
            g = med(e["time"].get("glibc", []))
            lines.append("| " + " | ".join([b] + [f"{med(e['time'][an]) / g:.2f}" if e["time"].get(an) and g
                                                  else "n/a" for an in names]) + " |")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True)
    ap.add_argument("--out", default=os.path.join(bench.ROOT, "build", "sweep-results"))
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--scale", type=int, default=1, help="workload scale")
    ap.add_argument("--programs", default="python-malloc,perl,sqlite,jq,gcc,lua",
                    help="comma-separated real programs (tests/real names and python-malloc); empty: none")
    ap.add_argument("--points", default="", help="comma-separated subset of the points")
    ap.add_argument("--no-micro", action="store_true")
    ap.add_argument("--no-threads", action="store_true", help="leave out the threaded programs")
    ap.add_argument("--md", default=os.path.join(HERE, "SWEEP.md"))
    ap.add_argument("--png", default=os.path.join(HERE, "sweep_frontier.png"))
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    bench.prepare(args.build, ["QXmalloc", "qxb_micro", "qxb_work", "qxb_run", "qxb_tkernels"])
    os.makedirs(args.out, exist_ok=True)
    bench.SCRATCH = os.path.abspath(args.out)
    bench.RUNNER = os.path.join(args.build, "bench", "qxb_run")
    lib = os.path.join(args.build, "libQXmalloc", "libQXmalloc.so")
    points = [p for p in POINTS if not args.points or p[0] in args.points.split(",")]
    allocs = []
    for name, pre, env, desc in bench.PEERS:
        if pre is None or os.path.exists(pre):
            allocs.append({"name": name, "preload": pre, "env": env, "desc": desc})
    for name, items, desc in points:
        allocs.append({"name": name, "preload": lib, "env": {"MALLOC_CONFIG": point_config(items)}, "desc": desc})
    bench.sanity(args.build, allocs)
    results = {"allocators": [{"name": a["name"], "desc": a["desc"], "broken": a.get("broken")} for a in allocs]}
    load0 = [round(x, 1) for x in os.getloadavg()]
    t0 = time.time()
    if not args.no_micro:
        bench.micro(args.build, allocs, args.rounds, 0.05, results)
    bench.workloads(args.build, allocs, args.rounds, args.scale, results)
    if not args.no_threads:
        tkernels(args.build, allocs, args.rounds, results)
    progs = [p for p in args.programs.split(",") if p]
    if progs:
        bench.real_programs(allocs, args.rounds, False, results, progs)
    names = [a["name"] for a in allocs if not a.get("broken")]
    summary = summarize(results, names)
    meta = {"date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
            "commit": subprocess.run(["git", "-C", bench.ROOT, "rev-parse", "--short", "HEAD"],
                                     capture_output=True, text=True).stdout.strip(),
            "seconds": round(time.time() - t0), "rounds": args.rounds, "scale": args.scale,
            "programs": progs, "load": f"{load0} / {[round(x, 1) for x in os.getloadavg()]}"}
    with open(os.path.join(args.out, "sweep.json"), "w") as f:
        json.dump({"meta": meta, "summary": summary, "results": results}, f, indent=1, default=list)
    write_md(args.md, summary, [p[0] for p in points], meta, results)
    plot(summary, os.path.abspath(args.png), [p[0] for p in points])
    for an, s in sorted(summary.items(), key=lambda kv: (kv[1]["time"] or 9)):
        print(f"{an:18s} time {s['time'] or 0:.3f} rss {s['rss'] or 0:.3f} slower {s['slower']}/{s['n']}")


if __name__ == "__main__":
    main()
