#!/usr/bin/env python3
"""The heap map of the worst-RSS workload, beside glibc's figure.

    heapmap.py BUILD REPORT.md [--results results.json] [--scale N]

Picks the workload whose peak RSS under QX is furthest above glibc's (from
results.json when given, else "mixed"), runs it once under glibc and once
under libQXmalloc with the statistics helper, and asks the helper for a map
(QXMALLOC_MAP_SIGNAL) every half second while it runs: the last one before
the workload tears its data down is the heap nearest its peak.  The map is
kept as bench/heapmap.svg (and bench/heapmap.png when rsvg-convert is
there), and a section of REPORT.md between two marker lines is replaced by
the figures and the picture.  The map needs the locked build
(libQXmalloc.so, the default): it is drawn from a thread of the
helper while the program runs.
"""
import argparse
import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BEGIN = "<!-- heapmap: begin -->"
END = "<!-- heapmap: end -->"
QX = "{urn:qxmalloc:heapmap}"


def qxrun_config(build):
    env = {k: v for k, v in os.environ.items() if k not in ("MALLOC_CONFIG", "LD_PRELOAD", "QXMALLOC_STATS")}
    env["QXMALLOC_BUILD"] = build
    p = subprocess.run([os.path.join(ROOT, "tools", "qxrun"), "/bin/sh", "-c", 'printf %s "$MALLOC_CONFIG"'],
                       env=env, capture_output=True, text=True, timeout=60)
    return p.stdout


def worst(results):
    best, ratio = "mixed", 0.0
    try:
        work = json.load(open(results))["work"]
    except (OSError, ValueError, KeyError):
        return best, None
    for name, e in work.items():
        qx, gl = e["rss"].get("QX"), e["rss"].get("glibc")
        if qx and gl:
            r = sorted(qx)[len(qx) // 2] / sorted(gl)[len(gl) // 2]
            if r > ratio:
                best, ratio = name, r
    return best, ratio


def run(cmd, env, sample=None):
    """Peak RSS (KiB), stderr and pid of one run of cmd; with sample, a
    SIGUSR2 to the child every that many seconds while it runs."""
    with tempfile.TemporaryFile() as errf:
        p = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=errf)
        nxt = time.monotonic() + (sample or 0)
        while True:
            pid, status, ru = os.wait4(p.pid, os.WNOHANG)
            if pid:
                break
            time.sleep(min(0.02, sample / 2) if sample else 0.02)
            if sample and time.monotonic() >= nxt:
                os.kill(p.pid, signal.SIGUSR2)
                nxt += sample
        p.returncode = os.waitstatus_to_exitcode(status)
        errf.seek(0)
        err = errf.read().decode(errors="replace")
    if p.returncode != 0:
        sys.exit(f"heapmap: {' '.join(cmd)} failed ({p.returncode}): {err.strip()}")
    return ru.ru_maxrss, err, p.pid


def mib(kib):
    return f"{kib / 1024:.1f}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("report")
    ap.add_argument("--results")
    ap.add_argument("--scale", default="2")
    a = ap.parse_args()

    name, ratio = worst(a.results) if a.results else ("mixed", None)
    exe = os.path.join(a.build, "bench", "qxb_work")
    helper = os.path.join(a.build, "tools", "libqxstats.so")
    lib = os.path.join(a.build, "libQXmalloc", "libQXmalloc.so")
    cfg = qxrun_config(a.build)
    base = {k: v for k, v in os.environ.items()
            if not k.startswith(("MALLOC_", "QXMALLOC_")) and k != "LD_PRELOAD"}

    glibc_rss, _, _ = run([exe, name, a.scale], base)
    tmp = tempfile.mkdtemp(prefix="qxheapmap")
    env = dict(base, LD_PRELOAD=lib + ":" + helper, MALLOC_CONFIG=cfg, QXMALLOC_STATS="0",
               QXMALLOC_MAP=os.path.join(tmp, "map.svg"), QXMALLOC_MAP_SIGNAL="USR2")
    # Maps every 50 ms: the helper blocks the signal in its constructor, long
    # before the first one, and the shortest workloads run about 0.1 s.
    qx_rss, err, pid = run([exe, name, a.scale], env, sample=0.05)
    maps = sorted(glob.glob(os.path.join(tmp, f"map.{pid}.*.svg")), key=lambda f: int(f.split(".")[-2]))
    if not maps:
        sys.exit(f"heapmap: no map was drawn ({err.strip()})")
    # The largest heap obtained with the most in use: the last map taken
    # while the data was still live.
    def totals(f):
        return ET.parse(f).getroot().find(f"*/{QX}heapmap/{QX}totals").attrib
    live = max(maps, key=lambda f: (int(totals(f)["obtained"]), int(totals(f)["in_use"])))
    t = totals(live)
    shutil.copy(live, os.path.join(HERE, "heapmap.svg"))
    png = shutil.which("rsvg-convert")
    if png:
        subprocess.run([png, "-o", os.path.join(HERE, "heapmap.png"), live], check=True)
    shutil.rmtree(tmp, ignore_errors=True)

    def b(v):
        return f"{int(v) / 1048576:.1f} MiB"

    lines = [BEGIN, "", f"## Heap map of the worst-RSS workload: {name}", "",
             f"`{name}` (scale {a.scale}) has the highest peak RSS against glibc's"
             + (f" in the results ({ratio:.2f}x)" if ratio else "") + ". One more run of it with the map helper "
             f"(`{os.path.basename(lib)}`, " + (f"`MALLOC_CONFIG={cfg}`" if cfg else "a plain preload") + ", a map asked for every 0.05 s; "
             "the map of the fullest heap is shown):", "",
             "| | glibc | QX |", "|---|---:|---:|",
             f"| peak RSS (MiB) | {mib(glibc_rss)} | {mib(qx_rss)} |", "",
             f"At the map: obtained {b(t['obtained'])}, in use {b(t['in_use'])} (holding blocks "
             f"{b(t['holding'])}), free {b(t['free'])}, largest free block {b(t['largest_free'])}, "
             f"unmapped {b(t['unmapped'])}, given back {b(t.get('given_back', 0))}, fragmentation {float(t['fragmentation']):.3f}.", "",
             "![heap map](heapmap.png)" if png else "[heap map](heapmap.svg)", "",
             "Drawn by `bench/heapmap.py` (`bench/heapmap.svg`; a busy machine, one run each).", "", END]
    text = open(a.report).read() if os.path.exists(a.report) else ""
    if BEGIN in text and END in text:
        text = text[:text.index(BEGIN)] + "\n".join(lines) + text[text.index(END) + len(END):]
    else:
        text = text.rstrip("\n") + "\n\n" + "\n".join(lines) + "\n"
    open(a.report, "w").write(text)
    print("\n".join(lines[1:-1]))


if __name__ == "__main__":
    main()
