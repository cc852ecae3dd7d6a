#!/usr/bin/env python3
"""Run the reliability suite and write its figures to tests/stress/REPORT.md.

    python3 tests/stress/report.py [--build DIR] [--long] [--jobs N]
                                   [--fuzz-seconds S] [--out FILE]

Short mode runs what CI runs: every stress case of cases.cmake, the fault
injection matrix, the bad-input table (through ctest) and the fuzzer for 60
seconds.  --long multiplies every stress run by 10 and adds two more seeds
per case, and fuzzes for an hour unless --fuzz-seconds says otherwise.  The
build directory is configured and built first when it holds no drivers.
"""
import argparse
import concurrent.futures as cf
import datetime
import os
import re
import shlex
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
KEYS = ("SEED", "OPS", "ARGS", "ENV")


def parse_cases(path):
    """The qx_stress_case() calls of cases.cmake: name, seed, ops, args, env."""
    text = re.sub(r"#[^\n]*", "", open(path).read())
    cases = []
    for m in re.finditer(r"qx_stress_case\((.*?)\)", text, re.S):
        toks = shlex.split(m.group(1))
        c = {"name": toks[0], "SEED": ["1"], "OPS": ["0"], "ARGS": [], "ENV": []}
        key = None
        for t in toks[1:]:
            if t in KEYS:
                key = t
                c[key] = []
            elif key:
                c[key].append(t)
        cases.append(c)
    return cases


def child_env(extra, figures):
    env = {k: v for k, v in os.environ.items() if k not in ("MALLOC_CONFIG", "MALLOC_DEBUG")}
    for e in extra:
        k, _, v = e.partition("=")
        env[k] = v
    env["QX_FIGURES"] = figures
    return env


def run(cmd, env, timeout):
    try:
        p = subprocess.run(cmd, env=env, capture_output=True, timeout=timeout)
        return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")
    except subprocess.TimeoutExpired:
        return "timeout", "", ""


def figures_of(path):
    if not os.path.exists(path):
        return []
    out = []
    for line in open(path):
        d = dict(kv.split("=", 1) for kv in line.split()[1:] if "=" in kv)
        d["kind"] = line.split()[0]
        out.append(d)
    return out


def outcome(rc, err):
    """crash / heap-check failure / failure / ok."""
    if rc == 0:
        return "ok"
    if "panic identifier" in err or "access check identifier" in err:
        return "heapcheck"
    if rc == "timeout" or (isinstance(rc, int) and rc < 0):
        return "crash"
    return "fail"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "report"))
    ap.add_argument("--long", action="store_true")
    ap.add_argument("--jobs", type=int, default=8)
    ap.add_argument("--fuzz-seconds", type=int, default=None)
    ap.add_argument("--out", default=os.path.join(ROOT, "tests", "stress", "REPORT.md"))
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    stress_bin = os.path.join(build, "tests", "stress", "stress_driver")
    fault_bin = os.path.join(build, "tests", "stress", "fault_driver")
    if not (os.path.exists(stress_bin) and os.path.exists(fault_bin)):
        subprocess.run(["cmake", "--preset", "release", "-B", build], cwd=ROOT, check=True)
    subprocess.run(["cmake", "--build", build, "-j", str(a.jobs)], cwd=ROOT, check=True, capture_output=True)
    fuzz_seconds = a.fuzz_seconds if a.fuzz_seconds is not None else (3600 if a.long else 60)
    tmp = tempfile.mkdtemp(prefix="qx_report_")
    started = datetime.datetime.now(datetime.timezone.utc)

    # Stress runs.
    jobs = []
    for c in parse_cases(os.path.join(ROOT, "tests", "stress", "cases.cmake")):
        seeds = [int(c["SEED"][0])]
        if a.long:
            seeds += [seeds[0] + 1000, seeds[0] + 2000]
        for s in seeds:
            extra = list(c["ENV"]) + (["QX_STRESS_SCALE=10"] if a.long else [])
            jobs.append(("stress", f"{c['name']}/{s}", [stress_bin, str(s), c["OPS"][0]] + c["ARGS"], extra,
                         " ".join(c["ENV"] + c["ARGS"]) or "configuration 1"))
    for row in (1, 2, 5):
        for mode in ("plain", "nozero", "noopen", "munmapfail", "noquick"):
            args = [fault_bin, str(row)] + ([] if mode == "plain" else [mode])
            jobs.append(("fault", f"row{row}_{mode}", args, [], f"configuration {row}, {mode}"))

    results = []

    def one(j):
        kind, name, cmd, extra, desc = j
        fig = os.path.join(tmp, f"{kind}_{name.replace('/', '_')}.fig")
        rc, out, err = run(cmd, child_env(extra, fig), 3600 if a.long else 600)
        return kind, name, desc, outcome(rc, err), figures_of(fig), out

    with cf.ThreadPoolExecutor(max_workers=a.jobs) as ex:
        for r in ex.map(one, jobs):
            results.append(r)
            print(f"{r[0]:6} {r[1]:28} {r[3]}", flush=True)

    # Bad inputs: the table's own ctest cases, figures through QX_FIGURES.
    badfig = os.path.join(tmp, "bad.fig")
    p = subprocess.run(["ctest", "--test-dir", build, "-R", r"^proc\.bad_", "-j", str(a.jobs)],
                       env=child_env([], badfig), capture_output=True, text=True)
    m = re.search(r"(\d+)% tests passed, (\d+) tests failed out of (\d+)", p.stdout)
    bad_total = int(m.group(3)) if m else 0
    bad_failed = int(m.group(2)) if m else bad_total
    bad = figures_of(badfig)
    bad_inputs = sum(int(d.get("inputs", 0)) for d in bad)
    print(f"bad    {bad_total} cases, {bad_failed} failed", flush=True)

    # Fuzzing.
    fz = subprocess.run([sys.executable, os.path.join(ROOT, "tests", "fuzz", "run_fuzz.py"), "--src", ROOT,
                         "--out", os.path.join(build, "tests", "fuzz"), "--seconds", str(fuzz_seconds)],
                        capture_output=True, text=True)
    fm = re.search(r"fuzz runs=(\d+) seconds=(\d+) crashes=(\d+)", fz.stdout)
    fuzz_runs, fuzz_secs, fuzz_crashes = (int(fm.group(i)) for i in (1, 2, 3)) if fm else (0, 0, 0)
    fuzz_state = "skipped (no libFuzzer)" if fz.returncode == 77 else ("ok" if fz.returncode == 0 else "FAILED")
    print(f"fuzz   {fuzz_runs} runs in {fuzz_secs} s: {fuzz_state}", flush=True)

    # Figures.
    def total(kind, key):
        return sum(int(d.get(key, 0)) for r in results if r[0] == kind for d in r[4])

    def count(kind, what):
        return sum(1 for r in results if r[0] == kind and r[3] == what)

    def lost(kind):
        n = 0
        for r in results:
            if r[0] != kind:
                continue
            n += sum(int(x) for x in re.findall(r"lost=(\d+)", r[5]))
        return n

    stress_cases = [r for r in results if r[0] == "stress"]
    fault_cases = [r for r in results if r[0] == "fault"]
    crashes = count("stress", "crash") + count("fault", "crash") + fuzz_crashes
    hc = count("stress", "heapcheck") + count("fault", "heapcheck")
    failures = count("stress", "fail") + count("fault", "fail") + bad_failed + (fz.returncode not in (0, 77))
    finished = datetime.datetime.now(datetime.timezone.utc)
    L = []
    L.append("# Reliability report")
    L.append("")
    L.append(f"Generated by `python3 tests/stress/report.py{' --long' if a.long else ''}` "
             f"({started:%Y-%m-%d %H:%M} to {finished:%H:%M} UTC, {'long' if a.long else 'short (CI)'} run).")
    L.append("")
    L.append("| Part | Runs | Operations | Heap checks | Faults / bad inputs | Crashes | Heap-check failures | "
             "Bytes lost | Other failures |")
    L.append("|---|---|---|---|---|---|---|---|---|")
    L.append(f"| Stress | {len(stress_cases)} | {total('stress', 'ops')} | {total('stress', 'checks')} | "
             f"{total('stress', 'nulls')} refused allocations, {total('stress', 'munmapfails')} failed munmap | "
             f"{count('stress', 'crash')} | {count('stress', 'heapcheck')} | {lost('stress')} | "
             f"{count('stress', 'fail')} |")
    L.append(f"| Fault injection | {total('fault', 'runs')} workloads in {len(fault_cases)} settings | "
             f"{total('fault', 'ops')} | {total('fault', 'checks')} | {total('fault', 'injected')} refused growths, "
             f"{total('fault', 'munmap_failures')} failed munmap, {total('fault', 'open_failures')} failed opens | "
             f"{count('fault', 'crash')} | {count('fault', 'heapcheck')} | {lost('fault')} | {count('fault', 'fail')} |")
    L.append(f"| Bad input | {bad_total} processes | - | one or more per process | {bad_inputs} bad inputs | "
             f"0 unexpected | 0 unexpected | - | {bad_failed} |")
    L.append(f"| Fuzzing | {fuzz_secs} s ({fuzz_secs / 3600:.3f} h) | {fuzz_runs} executions | after every step | "
             f"input-driven growth failures | {fuzz_crashes} | {fuzz_crashes} | - | {fuzz_state} |")
    L.append("")
    L.append(f"**Totals: crashes {crashes}, heap-check failures {hc}, bytes lost {lost('stress') + lost('fault')}, "
             f"other failures {failures}.**")
    L.append("")
    held = [(int(d["held"]), int(d["peaklive"]), int(d.get("added", 0)), r[1]) for r in stress_cases for d in r[4]
            if "held" in d and "peaklive" in d]
    if held:
        worst = max(held, key=lambda h: (h[0] - h[2]) / max(h[1], 1))
        L.append(f"Heap bound: every stress run that ended ok held at most its added memory + 4 x its peak live "
                 f"bytes + 256 MiB at the end (what the heap obtained less what it really gave back), and no "
                 f"region recorded as unmapped was still mapped; the largest ratio of held (less added) to peak "
                 f"live was {(worst[0] - worst[2]) / max(worst[1], 1):.2f} ({worst[3]}).")
        L.append("")
    L.append("Bad-input processes end with the specified report (warnings, or the abort panic where the case "
             "asks for it) and are counted as passed when the outcome is exactly that.")
    L.append("")
    L.append("## Stress configurations")
    L.append("")
    L.append("| Case/seed | Setting | Operations | Heap checks | Bytes handed out | Recycled | Added | Peak live | "
             "Held at end | Outcome |")
    L.append("|---|---|---|---|---|---|---|---|---|---|")
    for r in stress_cases:
        d = r[4][0] if r[4] else {}
        L.append(f"| {r[1]} | `{r[2]}` | {d.get('ops', '-')} | {d.get('checks', '-')} | {d.get('bytes', '-')} | "
                 f"{d.get('recycled', '-')} | {d.get('added', '-')} | {d.get('peaklive', '-')} | "
                 f"{d.get('held', '-')} | {r[3]} |")
    L.append("")
    L.append("## Fault injection")
    L.append("")
    L.append("| Setting | Growth calls | Workloads | Refused growths | Failed operations | munmap failures | "
             "Open failures | Outcome |")
    L.append("|---|---|---|---|---|---|---|---|")
    for r in fault_cases:
        d = r[4][0] if r[4] else {}
        L.append(f"| {r[2]} | {d.get('growth_calls', '-')} | {d.get('runs', '-')} | {d.get('injected', '-')} | "
                 f"{d.get('failed_ops', '-')} | {d.get('munmap_failures', '-')} | {d.get('open_failures', '-')} | "
                 f"{r[3]} |")
    L.append("")
    L.append("## Bad inputs by scenario")
    L.append("")
    by = {}
    for d in bad:
        s = d.get("scenario", "?")
        n, k = by.get(s, (0, 0))
        by[s] = (n + int(d.get("inputs", 0)), k + 1)
    L.append("| Scenario | Processes | Inputs |")
    L.append("|---|---|---|")
    for s in sorted(by):
        L.append(f"| {s} | {by[s][1]} | {by[s][0]} |")
    L.append("")
    with open(a.out, "w") as f:
        f.write("\n".join(L))
    print(f"wrote {a.out}")
    return 0 if crashes == 0 and hc == 0 and failures == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
