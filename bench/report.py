#!/usr/bin/python3
"""Turns results.json (from bench.py) into bench/REPORT.md and the PNG chart.

    report.py RESULTS.json [--md bench/REPORT.md] [--png bench/bench_chart.png]

Ratios are "peer time / QX time": above 1 means the library is faster.
"""
import argparse
import json
import math
import os
import shutil
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
BASE = "QX"
PEER_ORDER = ["glibc", "jemalloc", "tcmalloc", "mimalloc"]


def med(v):
    return statistics.median(v) if v else None


def fmt(v, digits=1):
    if v is None:
        return "n/a"
    if v >= 100:
        return f"{v:.0f}"
    if v >= 10:
        return f"{v:.1f}"
    return f"{v:.{digits + 1}f}" if v < 1 else f"{v:.{digits}f}"


def ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b


def rfmt(r):
    if r is None:
        return "n/a"
    s = f"{r:.2f}"
    return f"**{s}**" if r < 1 else s  # bold where the peer beats the library


def gmean(vals):
    vals = [v for v in vals if v]
    return math.exp(sum(math.log(v) for v in vals) / len(vals)) if vals else None


def table(head, rows):
    out = ["| " + " | ".join(head) + " |", "|" + "|".join("---" if i == 0 else "---:" for i in range(len(head))) + "|"]
    out += ["| " + " | ".join(r) + " |" for r in rows]
    return "\n".join(out)


def lock_cost(res):
    """What the default (locked) library costs a single-threaded program
    beside the unlocked one: QX / QX-st over every timed benchmark."""
    if not any(a["name"] == "QX-st" for a in res["allocators"]):
        return []
    ratios = {}
    for sec in ("micro", "work", "real"):
        for bench, e in (res.get(sec) or {}).items():
            t = e if sec == "micro" else e.get("time", {})
            r = ratio(med(t.get("QX", [])), med(t.get("QX-st", [])))
            if r:
                ratios[(sec, bench)] = r
    if not ratios:
        return []
    ins = [v["QX"] / v["QX-st"] for v in (res.get("icount") or {}).values() if v.get("QX") and v.get("QX-st")]
    parts = [f"{sec} {gmean([r for (s, _), r in ratios.items() if s == sec]):.3f}"
             for sec in ("micro", "work", "real") if any(s == sec for s, _ in ratios)]
    line = (f"Single-threaded cost of the default (locked) library: QX / QX-st time, geometric mean over "
            f"{len(ratios)} benchmarks **{gmean(list(ratios.values())):.3f}** ({', '.join(parts)}; "
            f"single figures range {min(ratios.values()):.2f} to {max(ratios.values()):.2f}, mostly noise)")
    if ins:
        line += f"; instructions of the micro kernels {gmean(ins):.3f}"
    return [line + ".\n"]


def names_in(res):
    return [a["name"] for a in res["allocators"] if not a.get("broken")]


# Per section, the geometric mean of the peak RSS relative to glibc (filled by timed_section).
RSS_GMEANS = {}


def timed_section(res, key, title, unit_scale, unit, out, chart_rows, rss_rows):
    data = res.get(key)
    if not data:
        return
    micro_only = {a["name"] for a in res["allocators"] if a.get("micro_only")}
    names = [n for n in names_in(res) if n not in micro_only]
    peers = [p for p in PEER_ORDER if p in names]
    out.append(f"### {title}: median wall time ({unit})\n")
    rows = []
    skipped = {b: e["skipped"] for b, e in data.items() if e.get("skipped")}
    data = {b: e for b, e in data.items() if not e.get("skipped")}
    names = [n for n in names if any(n in e["time"] or n in e["failed"] for e in data.values())]
    for bench, e in data.items():
        t = {n: med(e["time"].get(n, [])) for n in names}
        cells = [bench] + [fmt(t[n] * unit_scale) if t[n] is not None else
                           ("FAIL" if n in e["failed"] else "n/a") for n in names]
        cells += [rfmt(ratio(t[p], t.get(BASE))) for p in peers]
        rows.append(cells)
        chart_rows.append((bench, {n: ratio(t[n], t.get("glibc")) for n in names}))
    out.append(table(["benchmark"] + names + [f"{p}/{BASE}" for p in peers], rows))
    # geometric mean of the time ratio to glibc
    g = {n: gmean([ratio(med(e["time"].get(n, [])), med(e["time"].get("glibc", [])))
                   for e in data.values()]) for n in names}
    out.append("\nGeometric mean of the time relative to glibc: " +
               ", ".join(f"{n} {g[n]:.3f}" for n in names if g[n]) + "\n")
    out.append(f"### {title}: peak RSS (MiB)\n")
    rows = []
    for bench, e in data.items():
        m = {n: med(e["rss"].get(n, [])) for n in names}
        rss_rows.append((bench, {n: ratio(m[n], m.get("glibc")) for n in names}))
        cells = [bench] + [fmt(m[n] / 1024) if m[n] else ("FAIL" if n in e["failed"] else "n/a")
                           for n in names]
        cells += [f"{ratio(m.get(BASE), m['glibc']):.2f}" if m.get(BASE) and m.get("glibc") else "n/a"]
        rows.append(cells)
    out.append(table(["benchmark"] + names + [f"{BASE}/glibc"], rows))
    gr = {n: gmean([ratio(med(e["rss"].get(n, [])), med(e["rss"].get("glibc", [])))
                    for e in data.values()]) for n in names}
    RSS_GMEANS[key] = gr
    out.append("\nGeometric mean of the peak RSS relative to glibc: " +
               ", ".join(f"{n} {gr[n]:.3f}" for n in names if gr[n]) + "\n")
    if any(e.get("final") for e in data.values()):
        out.append(f"\n### {title}: final RSS (MiB), resident after the program freed all it made\n")
        rows = []
        for bench, e in data.items():
            f = {n: med(e.get("final", {}).get(n, [])) for n in names}
            cells = [bench] + [fmt(f[n] / 1024) if f[n] else "n/a" for n in names]
            cells += [f"{ratio(f.get(BASE), f['glibc']):.2f}" if f.get(BASE) and f.get("glibc") else "n/a"]
            rows.append(cells)
        out.append(table(["benchmark"] + names + [f"{BASE}/glibc"], rows))
    fails = [(b, n, why) for b, e in data.items() for n, why in e["failed"].items()]
    if fails:
        out.append("\nFailures: " + "; ".join(f"{b} under {n}: {why}" for b, n, why in fails))
    if skipped:
        out.append("\nLeft out: " + "; ".join(f"{b} ({why})" for b, why in skipped.items()))
    out.append("")
    return g


def gnuplot_chart(res, micro_rows, wl_rows, rss_rows, png, tmp):
    if not shutil.which("gnuplot"):
        print("report: gnuplot not found, no chart", file=sys.stderr)
        return False
    names = names_in(res)

    def write(path, rows, cols):
        with open(path, "w") as f:
            for b, vals in rows:
                f.write(b.replace("_", "-").replace(" ", "") + " " +
                        " ".join(f"{vals[c]:.6g}" if vals.get(c) else "NaN" for c in cols) + "\n")

    mcols = names
    micro_only = {a["name"] for a in res["allocators"] if a.get("micro_only")}
    wcols = [n for n in names if n not in micro_only]
    write(os.path.join(tmp, "micro.dat"), micro_rows, mcols)
    write(os.path.join(tmp, "work.dat"), wl_rows, wcols)
    write(os.path.join(tmp, "rss.dat"), rss_rows, wcols)
    colors = {"QX": "#d62728", "QX-g8": "#ff9896", "QX-c1": "#8c1a1a", "QX-nq33": "#e377c2", "QX-mt": "#f7b6d2", "glibc": "#7f7f7f", "jemalloc": "#1f77b4",
              "tcmalloc": "#2ca02c", "mimalloc": "#9467bd", "freelist": "#bcbd22"}

    def plot(dat, cols):
        parts = []
        for i, c in enumerate(cols):
            parts.append(f"'{dat}' using {i + 2}:xtic(1) title '{c}' lc rgb '{colors.get(c, '#000000')}'")
        return "plot " + ", ".join(parts)

    panels = []
    if micro_rows:
        panels.append("set title 'Micro-benchmarks: ns per step (median, log scale, lower is better)'\n"
                      "set ylabel 'ns'\nset yrange [*:*]\n" + plot(os.path.join(tmp, 'micro.dat'), mcols))
    if wl_rows:
        panels.append("set title 'Workloads and real programs: wall time relative to glibc (median, log scale, "
                      "lower is better)'\nset ylabel 'time / glibc time'\nset yrange [0.1:*]\n" +
                      plot(os.path.join(tmp, 'work.dat'), wcols))
    if rss_rows:
        panels.append("set title 'Workloads and real programs: peak RSS relative to glibc (median, log scale, "
                      "lower is better)'\nset ylabel 'RSS / glibc RSS'\nset yrange [0.2:*]\n" +
                      plot(os.path.join(tmp, 'rss.dat'), wcols))
    if not panels:
        return False
    nl = "\n"
    script = f"""
set terminal pngcairo size 1600,{120 + 460 * len(panels)} font 'sans,10'
set output '{png}'
set multiplot layout {len(panels)},1 title "libQXmalloc vs peers - {res['machine']['cpu']}, {res['machine']['date']}"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.9 border -1
set boxwidth 0.9
set logscale y
set grid ytics
set key outside right top
set xtics rotate by -30 font 'sans,9'
{nl.join(panels)}
unset multiplot
"""
    sp = os.path.join(tmp, "chart.gp")
    with open(sp, "w") as f:
        f.write(script)
    r = subprocess.run(["gnuplot", sp], capture_output=True, text=True)
    if r.returncode != 0:
        print("report: gnuplot failed:\n" + r.stderr, file=sys.stderr)
        return False
    return True


def targets(res, g_work):
    """The project's speed and memory targets, checked for QX on the figures of this run."""
    names = names_in(res)
    if BASE not in names or "glibc" not in names:
        return []
    lines = ["## Targets (QX, this run)\n"]

    def verdict(ok):
        return "met" if ok else "**not met**"

    mi = {b: {n: med(v) for n, v in per.items()} for b, per in res.get("micro", {}).items() if b != "_failed"}
    slow = [b for b, t in mi.items() if t.get(BASE) and t.get("glibc") and t[BASE] >= t["glibc"]]
    wl = {}
    for key in ("work", "real"):
        for b, e in res.get(key, {}).items():
            if e.get("skipped"):
                continue
            wl[b] = ({n: med(v) for n, v in e["time"].items()}, {n: med(v) for n, v in e["rss"].items()},
                     BASE in e["failed"])
    slow += [b for b, (t, _, f) in wl.items() if f or (t.get(BASE) and t.get("glibc") and t[BASE] >= t["glibc"])]
    n_all = len(mi) + len(wl)
    lines.append(f"- Faster than glibc on every benchmark: {verdict(not slow)} "
                 f"({n_all - len(slow)} of {n_all}; slower: {', '.join(slow) or 'none'})")
    fat = [f"{b} {r[BASE] / r['glibc']:.2f}x" for b, (_, r, f) in wl.items()
           if r.get(BASE) and r.get("glibc") and r[BASE] > 1.05 * r["glibc"]]
    lines.append(f"- Peak RSS at most glibc's + 5%: {verdict(not fat)} "
                 f"({len(wl) - len(fat)} of {len(wl)}; above: {', '.join(fat) or 'none'})")
    small = [b for b in ("pair_8", "pair_16", "pair_32", "pair_64", "churn_1000_8_512", "reuse_64_8_128") if b in mi]
    miss = []
    for b in small:
        t = mi[b]
        bar = t.get(FLOOR) or t.get("tcmalloc")
        if t.get(BASE) and bar and t[BASE] > bar:
            miss.append(f"{b} {t[BASE]:.1f} ns vs {bar:.1f} (tcmalloc {t.get('tcmalloc', 0):.1f})")
    lines.append(f"- Small-object paths (quick-arena sizes, churn, reuse) at or below the bare "
                 f"free list: {verdict(not miss)} ({', '.join(miss) or 'all'})")
    if g_work and g_work.get(BASE):
        better = [p for p in PEER_ORDER if p in g_work and p != "glibc" and g_work[p] and g_work[p] <= g_work[BASE]]
        lines.append(f"- Workload geometric mean of the time ratio to glibc below every peer's: "
                     f"{verdict(not better)} (QX {g_work[BASE]:.3f}; "
                     + ", ".join(f"{p} {g_work[p]:.3f}" for p in PEER_ORDER if p in g_work and p != "glibc") + ")")
    # Whole-set figures: time over every benchmark, peak RSS over the
    # workloads and programs, both as geometric means of the ratio to glibc.
    def gm_of(n):
        t = [v[n] / v["glibc"] for v in mi.values() if v.get(n) and v.get("glibc")]
        t += [tt[n] / tt["glibc"] for tt, _, _ in wl.values() if tt.get(n) and tt.get("glibc")]
        r = [rr[n] / rr["glibc"] for _, rr, _ in wl.values() if rr.get(n) and rr.get("glibc")]
        return gmean(t), gmean(r)
    peers_here = [p for p in PEER_ORDER if p != "glibc" and any(p in v for v in mi.values())]
    fastest = {}
    for b in ("batch_256_1_512", "batch_64_16_1040", "churn_1000_8_512", "general_16_64_4096"):
        t = mi.get(b, {})
        best = min((t[p] for p in peers_here if t.get(p)), default=None)
        if t.get(BASE) and best:
            fastest[b] = t[BASE] / best
    near = [f"{b} {r:.2f}x" for b, r in fastest.items() if b != "general_16_64_4096"]
    lines.append("- Batch and churn kernels within 1.5x of the fastest peer: "
                 f"{verdict(all(r <= 1.5 for b, r in fastest.items() if b != 'general_16_64_4096'))} "
                 f"({', '.join(near) or 'n/a'})")
    if "general_16_64_4096" in fastest:
        r = fastest["general_16_64_4096"]
        lines.append(f"- General kernel within 2x of the fastest peer: {verdict(r <= 2)} ({r:.2f}x)")
    gms = {n: gm_of(n) for n in [BASE] + peers_here}
    if gms[BASE][0]:
        lines.append("- Time geometric mean over the whole set below every peer's: "
                     f"{verdict(all(gms[p][0] and gms[BASE][0] < gms[p][0] for p in peers_here))} ("
                     + ", ".join(f"{n} {gms[n][0]:.3f}" for n in gms if gms[n][0]) + ")")
    if gms[BASE][1]:
        lines.append(f"- Peak-RSS geometric mean at most 1.10x glibc's: {verdict(gms[BASE][1] <= 1.10)} ("
                     + ", ".join(f"{n} {gms[n][1]:.3f}" for n in gms if gms[n][1]) + ")")
    if "growbuf" in wl:
        r = wl["growbuf"][1]
        best = min((r[p] for p in peers_here if r.get(p)), default=None)
        if r.get(BASE) and best:
            lines.append(f"- Growing buffer (growbuf) peak at or below the best peer's: {verdict(r[BASE] <= best)} "
                         f"(QX {r[BASE] / 1024:.1f} MiB, best peer {best / 1024:.1f}, glibc "
                         f"{r.get('glibc', 0) / 1024:.1f})")
    lines.append("")
    return lines


FLOOR = "freelist"


def targets_for(res, g_work, name):
    """The same targets checked for another column of the run (--targets-for)."""
    global BASE
    saved, BASE = BASE, name
    try:
        lines = targets(res, g_work)
    finally:
        BASE = saved
    return [ln.replace("## Targets (QX, this run)", f"## Targets ({name}, this run)").replace("(QX ", f"({name} ")
            for ln in lines]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("results")
    ap.add_argument("--md", default=os.path.join(HERE, "REPORT.md"))
    ap.add_argument("--png", default=os.path.join(HERE, "bench_chart.png"))
    ap.add_argument("--targets-for", action="append", default=[], metavar="NAME",
                    help="also check the targets for this allocator column")
    args = ap.parse_args()
    res = json.load(open(args.results))
    m = res["machine"]
    names = names_in(res)
    peers = [p for p in PEER_ORDER if p in names]
    out = ["# Benchmark report", "",
           "Generated by `bench/run.sh" + (" --quick" if res.get("quick") else "") +
           "`; do not edit by hand. Ratios are **peer time / QX time**: above 1 the library is "
           "faster, bold where the peer wins. Absolute times are noisy on a shared machine; the "
           "ratios within one run are the figures that count.", "",
           f"- Machine: {m['cpu']}, {m['cpus']} CPUs, kernel {m['kernel']}, {m['glibc']}",
           f"- Date: {m['date']}, commit {m['commit']}, suite time {res.get('seconds', '?')} s "
           + "(" + ", ".join(f"{k} {v} s" for k, v in res.get("phase_seconds", {}).items()) + ")",
           "- Peers: " + ", ".join(m["packages"]),
           "- Load average (1, 5, 15 min) at the start and at the end: " +
           " / ".join(", ".join(str(x) for x in m.get("load", [])[i:i + 3]) for i in (0, 3)) +
           f" on {m['cpus']} CPUs (other jobs on the machine add noise to absolute times)", "",
           "Allocators (each preloaded with `LD_PRELOAD` in a process of its own, taking turns run by run):", ""]
    for a in res["allocators"]:
        out.append(f"- **{a['name']}**: {a['desc']}" + (f" - LEFT OUT: {a['broken']}" if a.get("broken") else ""))
    out.append("")
    if BASE not in names:
        out.append(f"**{BASE} did not run in this report** (the library was missing or failed the "
                   "sanity run), so the ratio columns are empty.\n")

    body = []
    micro_rows = []
    headline = []
    mi = res.get("micro", {})
    if mi:
        failed = mi.pop("_failed", {})
        body.append("## Micro-benchmarks\n")
        body.append("Time of one step (one malloc+free pair, one replacement in the window, one realloc "
                    "step), ns, median over the runs; Google Benchmark, `bench/micro_kernels.h`.\n")
        rows = []
        for b, per in mi.items():
            t = {n: med(per.get(n, [])) for n in names}
            micro_rows.append((b, t))
            rows.append([b] + [fmt(t[n]) for n in names] + [rfmt(ratio(t[p], t.get(BASE))) for p in peers])
        body.append(table(["benchmark"] + names + [f"{p}/{BASE}" for p in peers], rows))
        if failed:
            body.append("\nFailed: " + ", ".join(f"{k} ({v})" for k, v in failed.items()))
        small = [b for b in mi if b in ("pair_8", "pair_16", "pair_32", "pair_64", "pair_256")]
        for n in names:
            vals = [med(mi[b].get(n, [])) for b in small]
            if all(vals):
                headline.append((n, statistics.mean(vals), med(mi.get("churn_1000_8_512", {}).get(n, []))))
        body.append("")
    ic = res.get("icount", {})
    if ic:
        body.append("## Instructions per step (callgrind)\n")
        body.append("`valgrind --tool=callgrind` counting only the measured loop of `qxb_icount` "
                    "(20000 warm steps after 20000 unmeasured ones), loop overhead included. "
                    "Stable from run to run.\n")
        rows = [[b] + [fmt(per.get(n)) for n in names] + [rfmt(ratio(per.get(p), per.get(BASE))) for p in peers]
                for b, per in ic.items()]
        body.append(table(["benchmark"] + names + [f"{p}/{BASE}" for p in peers], rows))
        body.append("")
    wl_rows = []
    rss_rows = []
    g_work = None
    g_real = None
    if res.get("work"):
        body.append("## Workloads\n")
        body.append("Programs of `bench/work.cpp` that stand for real ones; each prints a checksum that "
                    "must equal glibc's. Wall time of the whole process and its peak RSS (wait4).\n")
        g_work = timed_section(res, "work", "Workloads", 1000, "ms", body, wl_rows, rss_rows)
    if res.get("real"):
        body.append("## Real programs\n")
        body.append("The programs of the real-program suite (`tests/real/real.py`: its input generators "
                    "and environment; falls back to `bench/real/` when that suite is absent), and "
                    "`python-malloc`, a Python job of dicts, json, strings and re run with "
                    "`PYTHONMALLOC=malloc` so that every object comes from the allocator. Every run gets "
                    "a fresh copy of the inputs; outputs must equal glibc's. Wall time and peak RSS "
                    "cover the program and the processes it starts.\n")
        g_real = timed_section(res, "real", "Real programs", 1000, "ms", body, wl_rows, rss_rows)

    out.append("## Headline\n")
    if headline:
        out.append(table(["allocator", "pair 8-256 B (ns, mean of medians)", "churn window (ns)"],
                         [[n, fmt(a), fmt(c)] for n, a, c in headline]))
        out.append("")
    if g_work:
        out.append("Workloads, geometric mean of the time relative to glibc (lower is better): " +
                   ", ".join(f"**{n}** {v:.3f}" for n, v in g_work.items() if v) + "\n")
        out.append("Workloads, geometric mean of the peak RSS relative to glibc: " +
                   ", ".join(f"**{n}** {v:.3f}" for n, v in RSS_GMEANS.get("work", {}).items() if v) + "\n")
    if g_real:
        out.append("Real programs, geometric mean of the time relative to glibc: " +
                   ", ".join(f"**{n}** {v:.3f}" for n, v in g_real.items() if v) + "\n")
        out.append("Real programs, geometric mean of the peak RSS relative to glibc: " +
                   ", ".join(f"**{n}** {v:.3f}" for n, v in RSS_GMEANS.get("real", {}).items() if v) + "\n")
    out += lock_cost(res)
    out += targets(res, g_work)
    for name in args.targets_for:
        out += targets_for(res, g_work, name)
    png_ok = gnuplot_chart(res, micro_rows, wl_rows, rss_rows, args.png, os.path.dirname(os.path.abspath(args.results)))
    if png_ok:
        out.append(f"![benchmark chart]({os.path.basename(args.png)})\n")
    out += body
    notes = os.path.join(HERE, "analysis.md")
    if os.path.exists(notes):
        out.append(open(notes).read())
    with open(args.md, "w") as f:
        f.write("\n".join(out) + "\n")
    print("\n".join(out))


if __name__ == "__main__":
    main()
