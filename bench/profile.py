#!/usr/bin/env python3
"""What the heap profiler costs: the programs of the real-program suite
(tests/real/real.py, large inputs) and the Python job of bench/real (every
object from the allocator), each run with the plain preload and with
QXMALLOC_PROF set (the profiles written into the run's directory), the two
taking turns; per program the median of ROUNDS wall times and peak resident
sizes.  Both runs of a program must print the same.

    bench/profile.py --build build/release [--rounds 5] [--out bench/PROFILE.md]
                     [--programs sed,jq] [--prof 1] [--peers] [--before DIR]
    bench/profile.py --build build/release --icount [--before DIR] [--jobs 6]

With --peers, jemalloc's sampled profiler beside: jemalloc plain and with
MALLOC_CONF=prof:true,prof_final:true (one sample per 512 KiB, its
default, and a profile at exit), the same programs taking the same turns.
With --before, the profiler of another build (DIR, e.g. main's) beside, in
the same turns, as a ratio to this build's plain run.

With --icount, each program once per mode under callgrind (every process
it starts), the instructions executed in place of the times: what the
profiler adds, without the machine's noise (the kernel's work not counted).

The profiles' "# stacks ended" line tells how the stacks of the samples
ended; the table counts those that stopped at a frame the walk could not
follow (no unwind entry, a rule not followed, outside the stack).
"""
import re
import argparse
import math
import os
import shutil
import statistics
import subprocess
import sys

from realjobs import load_suite, real_jobs

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def run_rss(runner, cmd, cwd, env, timeout):
    """The runner's wall time, exit status and peak resident size (KiB) of cmd, and its output."""
    res = cwd + ".res"
    p = subprocess.run([runner, res] + cmd, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=timeout)
    wall, rss, rc = float("nan"), 0, p.returncode or 127
    try:
        with open(res) as f:
            w, r, c = f.read().split()
            wall, rss, rc = float(w), int(r), int(c)
        os.unlink(res)
    except (OSError, ValueError):
        pass
    return wall, rc, p.stdout, p.stderr, rss


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--out", default=os.path.join(HERE, "PROFILE.md"))
    ap.add_argument("--programs", default="")
    ap.add_argument("--prof", default="1")
    ap.add_argument("--timeout", type=float, default=900)
    ap.add_argument("--peers", action="store_true")
    ap.add_argument("--before", default="")
    ap.add_argument("--icount", action="store_true")
    ap.add_argument("--jobs", type=int, default=6)
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    lib = os.path.join(build, "libQXmalloc", "libQXmalloc.so")
    runner = os.path.join(build, "bench", "qxb_run")
    if not os.path.exists(lib) or not os.path.exists(runner):
        raise SystemExit(f"{lib} or {runner} is not built")
    suite = load_suite()
    work = os.path.join(build, "profile-work")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)

    jobs = real_jobs(suite, work)  # (label, command, input dir, environment function)
    if a.programs:
        keep = a.programs.split(",")
        jobs = [j for j in jobs if j[0] in keep]

    # mode -> (preload, environment additions)
    modes = {"plain": (lib, {}), "prof": (lib, {"QXMALLOC_PROF": a.prof})}
    if a.before:
        modes["prof-before"] = (os.path.join(os.path.abspath(a.before), "libQXmalloc", "libQXmalloc.so"),
                                {"QXMALLOC_PROF": a.prof})
    jemalloc = "/usr/lib/x86_64-linux-gnu/libjemalloc.so.2"
    if a.peers and os.path.exists(jemalloc):
        modes["jemalloc"] = (jemalloc, {})
        modes["jemalloc-prof"] = (jemalloc, {"MALLOC_CONF": "prof:true,prof_final:true"})
    if a.icount:
        return icount(a, jobs, modes, work)

    rows = []
    for label, cmd, inputs, envf in jobs:
        walls = {m: [] for m in modes}
        rsss = {m: [] for m in modes}
        outs, fails, nfiles, ended = {}, {}, 0, [0, 0]
        for _ in range(a.rounds):
            for mode, (pre, extra) in modes.items():
                rd = os.path.join(work, "run")
                shutil.rmtree(rd, ignore_errors=True)
                shutil.copytree(inputs, rd)
                env = envf(rd)
                for k in ("QXMALLOC_CHECK", "QXMALLOC_PROF", "QXMALLOC_PROF_FILE", "LD_PRELOAD", "QXB_PRELOAD",
                          "MALLOC_CONF"):
                    env.pop(k, None)
                env["QXB_PRELOAD"] = pre
                env.update(extra)
                out_dir = os.path.join(work, "profiles")
                shutil.rmtree(out_dir, ignore_errors=True)
                os.makedirs(out_dir)
                if mode == "prof":
                    env["QXMALLOC_PROF_FILE"] = os.path.join(out_dir, "qxprof")
                if mode == "jemalloc-prof":
                    env["MALLOC_CONF"] += ",prof_prefix:" + os.path.join(out_dir, "jeprof")
                try:
                    t, rc, out, err, rss = run_rss(runner, cmd, rd, env, a.timeout)
                except subprocess.TimeoutExpired:
                    fails.setdefault(mode, f"no result in {a.timeout:.0f} s")
                    continue
                if rc != 0:
                    fails.setdefault(mode, f"exit {rc}: {err[-300:].decode(errors='replace')}")
                    continue
                if mode == "prof":
                    nfiles = max(nfiles, len([f for f in os.listdir(out_dir) if f.endswith(".heap")]))
                    ended = [0, 0]
                    for f in os.listdir(out_dir):
                        if re.match(r"qxprof\.\d+\.heap$", f):
                            with open(os.path.join(out_dir, f)) as h:
                                m = re.search(r"^# stacks ended: (.*)$", h.read(4096), re.M)
                            if m:
                                n = [int(x) for x in re.findall(r"(\d+) ", m.group(1))]
                                ended[0] += sum(n)
                                ended[1] += sum(n[2:])
                outs.setdefault(mode, out)
                walls[mode].append(t)
                rsss[mode].append(rss)
        for m in modes:
            if m != "plain" and m not in fails and m in outs and outs[m] != outs.get("plain"):
                fails[m] = "output differs"
        rows.append((label, walls, rsss, dict(fails), nfiles, ended))
        print(f"{label}: " + ", ".join(f"{m} {statistics.median(walls[m]) if walls[m] else math.nan:.3f} s "
                                       f"{statistics.median(rsss[m]) if rsss[m] else 0:.0f} KiB" for m in modes)
              + (f" {fails}" if fails else ""), file=sys.stderr, flush=True)

    def geo(xs):
        return math.exp(sum(math.log(x) for x in xs) / len(xs)) if xs else float("nan")

    lines = ["# The heap profiler's cost", "",
             f"`bench/profile.py --build <dir> --rounds {a.rounds} --prof {a.prof}`: each program with the plain "
             f"preload (`LD_PRELOAD=libQXmalloc.so`) and with `QXMALLOC_PROF={a.prof}` added (its profiles "
             f"written), the two taking turns, {a.rounds} rounds; the median wall time and the median peak "
             "resident size (the runner's `wait4`) of each. Programs: the real-program suite "
             "(`tests/real/real.py`, large inputs) and the Python job with every object from the allocator.", "",
             "| program | plain (s) | profiled (s) | time ratio | plain peak RSS (KiB) | profiled (KiB) | RSS ratio "
             "| profiles | stacks cut short |" + (" before: time ratio | before: RSS ratio |" if a.before else "") +
             (" jemalloc prof time ratio | jemalloc prof RSS ratio |" if "jemalloc" in modes else ""),
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|" + ("---:|---:|" if a.before else "") +
             ("---:|---:|" if "jemalloc" in modes else "")]
    if "jemalloc" in modes:
        lines[2] += (" jemalloc beside: `libjemalloc.so.2` plain against `MALLOC_CONF=prof:true,prof_final:true` "
                     "(its sampled profiler at its default of one sample per 512 KiB, a profile at exit).")
    jt, jr = [], []
    tr, rr, bt, br = [], [], [], []
    for label, walls, rsss, fails, nfiles, ended in rows:
        if any(m in fails for m in ("plain", "prof")) or not walls["plain"] or not walls["prof"]:
            lines.append(f"| {label} | | | failed: " + "; ".join(f"{m}: {v}" for m, v in fails.items())[:200]
                         .replace("|", "/").replace("\n", " ") + " | | | | |")
            continue
        wp, wq = statistics.median(walls["plain"]), statistics.median(walls["prof"])
        rp, rq = statistics.median(rsss["plain"]), statistics.median(rsss["prof"])
        tr.append(wq / wp)
        if rp and rq:
            rr.append(rq / rp)
        bcells = ""
        if a.before:
            if "prof-before" in fails or not walls["prof-before"]:
                bcells = " failed | |"
            else:
                t = statistics.median(walls["prof-before"]) / wp
                r = statistics.median(rsss["prof-before"]) / rp
                bt.append(t)
                br.append(r)
                bcells = f" {t:.3f} | {r:.3f} |"
        jcells = ""
        if "jemalloc" in modes:
            if any(m in fails for m in ("jemalloc", "jemalloc-prof")) or not walls["jemalloc"] or \
                    not walls["jemalloc-prof"]:
                jcells = " failed | |"
            else:
                t = statistics.median(walls["jemalloc-prof"]) / statistics.median(walls["jemalloc"])
                r = statistics.median(rsss["jemalloc-prof"]) / statistics.median(rsss["jemalloc"])
                jt.append(t)
                jr.append(r)
                jcells = f" {t:.3f} | {r:.3f} |"
        lines.append(f"| {label} | {wp:.3f} | {wq:.3f} | {wq / wp:.3f} | {rp:.0f} | {rq:.0f} | "
                     f"{rq / rp if rp else float('nan'):.3f} | {nfiles} | {ended[1]} of {ended[0]} |" + bcells + jcells)
    je = "jemalloc" in modes
    lines.append(f"| **geometric mean** | | | **{geo(tr):.3f}** | | | **{geo(rr):.3f}** | | |" +
                 (f" **{geo(bt):.3f}** | **{geo(br):.3f}** |" if a.before else "") +
                 (f" **{geo(jt):.3f}** | **{geo(jr):.3f}** |" if je else ""))
    lines.append(f"| highest | | | {max(tr) if tr else float('nan'):.3f} | | | "
                 f"{max(rr) if rr else float('nan'):.3f} | | |" +
                 (f" {max(bt) if bt else float('nan'):.3f} | {max(br) if br else float('nan'):.3f} |" if a.before else "") +
                 (f" {max(jt) if jt else float('nan'):.3f} | {max(jr) if jr else float('nan'):.3f} |" if je else ""))
    lines.append("")
    text = "\n".join(lines)
    with open(a.out, "w") as f:
        f.write(text)
    print(text)


def icount(a, jobs, modes, work):
    """One run of each program per mode under callgrind: the instructions of every process, summed."""
    import concurrent.futures
    import glob

    modes = {m: v for m, v in modes.items() if m in ("plain", "prof", "prof-before")}

    def one(job, mode):
        label, cmd, inputs, envf = job
        rd = os.path.join(work, f"ic-{label}-{mode}")
        shutil.rmtree(rd, ignore_errors=True)
        shutil.copytree(inputs, rd)
        env = envf(rd)
        for k in ("QXMALLOC_CHECK", "QXMALLOC_PROF", "QXMALLOC_PROF_FILE", "LD_PRELOAD", "QXB_PRELOAD", "MALLOC_CONF"):
            env.pop(k, None)
        pre, extra = modes[mode]
        env.update(extra)
        env["LD_PRELOAD"] = pre
        if mode != "plain":
            env["QXMALLOC_PROF_FILE"] = os.path.join(rd, "qxprof")
        logs = rd + ".vg"
        shutil.rmtree(logs, ignore_errors=True)
        os.makedirs(logs)
        subprocess.run(["valgrind", "--tool=callgrind", "--trace-children=yes", "--callgrind-out-file=/dev/null",
                        "--log-file=" + os.path.join(logs, "%p")] + cmd, cwd=rd, env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=a.timeout * 20)
        total = 0
        for f in glob.glob(os.path.join(logs, "*")):
            with open(f) as h:
                m = re.search(r"Collected : (\d+)", h.read())
            if m:
                total += int(m.group(1))
        shutil.rmtree(rd, ignore_errors=True)
        shutil.rmtree(logs, ignore_errors=True)
        return total

    with concurrent.futures.ThreadPoolExecutor(a.jobs) as ex:
        futs = {(j[0], m): ex.submit(one, j, m) for j in jobs for m in modes}
        res = {k: f.result() for k, f in futs.items()}
    before = "prof-before" in modes
    lines = [f"`bench/profile.py --build <dir> --icount --prof {a.prof}`: instructions under callgrind, every process "
             "of each program summed, one run per mode.", "",
             "| program | plain | profiled | ratio |" + (" before: ratio |" if before else ""),
             "|---|---:|---:|---:|" + ("---:|" if before else "")]
    rs, bs = [], []
    for label, *_ in jobs:
        p, q = res[(label, "plain")], res[(label, "prof")]
        if not p or not q:
            lines.append(f"| {label} | {p} | {q} | failed |" + (" |" if before else ""))
            continue
        rs.append(q / p)
        cell = ""
        if before:
            b = res[(label, "prof-before")]
            cell = f" {b / p:.3f} |" if b else " failed |"
            if b:
                bs.append(b / p)
        lines.append(f"| {label} | {p} | {q} | {q / p:.3f} |" + cell)
    geo = lambda xs: math.exp(sum(math.log(x) for x in xs) / len(xs)) if xs else float("nan")
    lines.append(f"| **geometric mean** | | | **{geo(rs):.3f}** |" + (f" **{geo(bs):.3f}** |" if before else ""))
    lines.append(f"| highest | | | {max(rs) if rs else float('nan'):.3f} |" +
                 (f" {max(bs) if bs else float('nan'):.3f} |" if before else ""))
    print("\n".join(lines))


if __name__ == "__main__":
    main()
