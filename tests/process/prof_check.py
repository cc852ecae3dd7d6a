#!/usr/bin/env python3
"""Sampled heap profiles from outside: the files QXMALLOC_PROF writes.

    prof_check.py DRIVER QXRUN BUILD_DIR [--pprof]

Each case runs prof_driver in a fresh directory with the profiler on and
reads the profiles it leaves: their lines are placed on the driver's
functions with nm (the driver prints where site_big was loaded), and each
site's estimated bytes, in use and allocated since the start, are compared
with what the driver did; the heap map drawn beside the profile must
name and mark the same sites.  With --pprof, google-pprof reads the files and
must name the sites (exit 77, skipped, where it is not installed); without
it, qxrun --profile prints its own listing of the sites.
"""
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

driver, qxrun, build = sys.argv[1:4]
use_pprof = "--pprof" in sys.argv[4:]
MiB = 1 << 20
failures = 0


def check(cond, what):
    global failures
    if not cond:
        failures += 1
        print("FAIL:", what)


# The driver's functions: name -> (start, end) as linked.
syms = {}
for line in subprocess.run(["nm", "-S", "--defined-only", driver], capture_output=True, text=True).stdout.split("\n"):
    f = line.split()
    if len(f) == 4 and f[2] in "tT":
        syms[f[3]] = (int(f[0], 16), int(f[0], 16) + int(f[1], 16))
SITES = ["site_big", "site_mid", "site_churn", "site_thread", "site_grow"]


def run(args, env=None, expect=0):
    d = tempfile.mkdtemp(prefix="qxprof")
    e = {k: v for k, v in os.environ.items() if not k.startswith(("MALLOC_", "QXMALLOC_")) and k != "LD_PRELOAD"}
    e.update(env or {})
    r = subprocess.run([driver] + args, cwd=d, env=e, capture_output=True, text=True, timeout=300)
    check(r.returncode == expect, "%s: exit %d, stderr %s" % (args, r.returncode, r.stderr[-400:]))
    base = int(re.search(r"base (0x[0-9a-f]+)", r.stdout).group(1), 16) - syms["site_big"][0]
    pids = [int(p) for p in re.findall(r"pid (\d+)", r.stdout)]
    return d, base, pids


def parse(path, base):
    """Per site: [in-use blocks, in-use bytes, allocated blocks, allocated bytes]; arenas seen; header."""
    per = {s: [0, 0, 0, 0] for s in SITES + ["other"]}
    arenas = set()
    arena = None
    lines = open(path).read().split("\n")
    head = re.match(r"heap profile:\s*(\d+):\s+(\d+)\s+\[\s*(\d+):\s+(\d+)\]\s+@\s+heapprofile$", lines[0])
    check(head is not None, "%s: header %r" % (path, lines[0]))
    maps = False
    for l in lines[1:]:
        if l.startswith("MAPPED_LIBRARIES:"):
            maps = True
            continue
        if maps or not l.strip():
            continue
        m = re.match(r"# arena (\d+)$", l)
        if m:
            arena = int(m.group(1))
            continue
        if l.startswith("#"):
            continue
        m = re.match(r"\s*(\d+):\s+(\d+)\s+\[\s*(\d+):\s+(\d+)\]\s+@((?:\s+0x[0-9a-f]+)+)$", l)
        check(m is not None, "%s: line %r" % (path, l))
        if not m:
            continue
        arenas.add(arena)
        site = "other"
        for pc in m.group(5).split():
            off = int(pc, 16) - 1 - base
            hit = [s for s in SITES if s in syms and syms[s][0] <= off < syms[s][1]]
            if hit:
                site = hit[0]
                break
        for k in range(4):
            per[site][k] += int(m.group(k + 1))
    check(maps, "%s: no MAPPED_LIBRARIES section" % path)
    return per, arenas


def near(got, want, what, tol=0.10):
    check(abs(got - want) <= tol * want, "%s: %d, want %d within %d%%" % (what, got, want, tol * 100))


def ranked(per):
    return [s for s, v in sorted(per.items(), key=lambda kv: -kv[1][1]) if v[1] > 0]


def three_sites(label, block, env):
    """80 MiB kept by site_big, 16 MiB by site_mid, 1 GiB churned by site_churn."""
    d, base, pids = run(["sites", block], env)
    path = os.path.join(d, "qxprof.%d.heap" % pids[0])
    per, _ = parse(path, base)
    check(ranked(per)[:2] == ["site_big", "site_mid"], "%s: in-use ranking %s" % (label, ranked(per)))
    near(per["site_big"][1], 80 * MiB, label + " site_big in use")
    near(per["site_mid"][1], 16 * MiB, label + " site_mid in use")
    check(per["site_churn"][1] == 0, "%s: site_churn in use %d" % (label, per["site_churn"][1]))
    near(per["site_churn"][3], 1024 * MiB, label + " site_churn allocated")
    near(per["site_big"][3], 80 * MiB, label + " site_big allocated")
    # Every stack was walked to the program's outermost frame.
    ended = re.search(r"^# stacks ended: (\d+) at the outermost frame, (\d+) at the depth taken, (\d+) at a frame "
                      r"without unwind entry, (\d+) at a rule not followed, (\d+) outside the stack$",
                      open(path).read(), re.M)
    check(ended is not None and int(ended.group(1)) > 0 and not any(int(g) for g in ended.groups()[1:]),
          "%s: stacks %s" % (label, ended.group(0) if ended else "not counted"))
    return d, path


# ----------------------------------------------------------------------------
if use_pprof:
    pprof = shutil.which("google-pprof") or shutil.which("pprof")
    if not pprof:
        print("google-pprof is not installed: skipped")
        sys.exit(77)
    d, path = three_sites("pprof", "small", {"QXMALLOC_PROF": "1:8192"})
    for view, want in (("--inuse_space", ["site_big", "site_mid"]), ("--alloc_space", ["site_churn", "site_big"])):
        r = subprocess.run([pprof, "--text", view, driver, path], capture_output=True, text=True, timeout=120)
        check(r.returncode == 0, "pprof %s: exit %d %s" % (view, r.returncode, r.stderr[-300:]))
        names = [l.split()[-1] for l in r.stdout.split("\n") if re.match(r"\s*[0-9.]+\s+[0-9.]+%", l)]
        check(names[:2] == want, "pprof %s: top functions %s, want %s" % (view, names[:4], want))
    # qxrun --profile prints pprof's listing.
    d = tempfile.mkdtemp(prefix="qxprof")
    e = {k: v for k, v in os.environ.items() if not k.startswith(("MALLOC_", "QXMALLOC_")) and k != "LD_PRELOAD"}
    e.update({"QXMALLOC_BUILD": build, "QXMALLOC_PROF": "1:8192"})
    r = subprocess.run([qxrun, "--profile", driver, "sites", "small"], cwd=d, env=e, capture_output=True, text=True,
                       timeout=300)
    check(r.returncode == 0, "qxrun --profile: exit %d %s" % (r.returncode, r.stderr[-300:]))
    named = re.findall(r"%\s+(site_\w+)", r.stderr)
    check(named[:2] == ["site_big", "site_mid"] and "site_churn" in named[2:],
          "qxrun --profile with pprof: sites %s in %s" % (named, r.stderr[-800:]))
    # Started through a launcher (a shell that execs it, as a shim does):
    # pprof is given the program's own file from the profile, so the
    # driver's functions are named all the same.
    r = subprocess.run([qxrun, "--profile", "sh", "-c", 'exec "$0" sites small', driver], cwd=d, env=e,
                       capture_output=True, text=True, timeout=300)
    named = re.findall(r"%\s+(site_\w+)", r.stderr)
    check(r.returncode == 0 and named[:2] == ["site_big", "site_mid"],
          "qxrun --profile through a launcher: sites %s in %s" % (named, r.stderr[-800:]))
    sys.exit(1 if failures else 0)

# qxrun --profile with its own listing: the sites by bytes in use, then by
# bytes allocated; the program's exit status kept.
d = tempfile.mkdtemp(prefix="qxprof")
e = {k: v for k, v in os.environ.items() if not k.startswith(("MALLOC_", "QXMALLOC_")) and k != "LD_PRELOAD"}
e.update({"QXMALLOC_BUILD": build, "QXMALLOC_PROF": "1:8192", "QXRUN_PPROF": "none"})
r = subprocess.run([qxrun, "--profile", driver, "sites", "small"], cwd=d, env=e, capture_output=True, text=True,
                   timeout=300)
check(r.returncode == 0, "qxrun --profile: exit %d %s" % (r.returncode, r.stderr[-300:]))
inuse, _, alloc = r.stderr.partition("bytes allocated since the start")
check(re.findall(r"\((site_\w+)\)", inuse)[:2] == ["site_big", "site_mid"], "qxrun listing in use: " + inuse[-600:])
check(re.findall(r"\((site_\w+)\)", alloc)[:1] == ["site_churn"], "qxrun listing allocated: " + alloc[-600:])
check(len([f for f in os.listdir(d) if re.match(r"qxprof\.\d+\.heap$", f)]) == 1, "qxrun: files %s" % os.listdir(d))
r = subprocess.run([qxrun, "--profile", driver, "nonsense"], cwd=d, env=e, capture_output=True, text=True)
check(r.returncode == 2, "qxrun --profile: the program's exit status 2, got %d" % r.returncode)
# A program that took no sample (a few KiB against a mean of 1 GiB) is told
# so, with the mean.
r = subprocess.run([qxrun, "--profile", driver, "nonsense"], cwd=d, env=dict(e, QXMALLOC_PROF="1:1073741824"),
                   capture_output=True, text=True)
check(r.returncode == 2 and "the program took no sample (one per 1073741824 bytes" in r.stderr,
      "qxrun --profile without a sample: %s" % r.stderr[-400:])
# --profile with --map and --stats: the map and the summary are the
# program's, which runs as qxrun's child under a pid of its own.
r = subprocess.run([qxrun, "--profile", "--stats", "--map", "m.svg", driver, "sites", "small"], cwd=d, env=e,
                   capture_output=True, text=True, timeout=300)
svg = open(os.path.join(d, "m.svg")).read() if os.path.exists(os.path.join(d, "m.svg")) else ""
check(r.returncode == 0 and '<qx:site rank="1" name="site_big"' in svg, "qxrun --profile --map: files %s, %s" %
      (os.listdir(d), r.stderr[-300:]))
check(r.stderr.count("QXmalloc statistics [") == 1, "qxrun --profile --stats: %s" % r.stderr[-600:])

# The heap map joined to the samples: the legend ranks the two sites that
# hold memory, with their estimates, and marks the cells of their blocks.
helper = os.path.join(build, "tools", "libqxstats.so")
d = tempfile.mkdtemp(prefix="qxprof")
e = {k: v for k, v in os.environ.items() if not k.startswith(("MALLOC_", "QXMALLOC_")) and k != "LD_PRELOAD"}
e.update({"LD_PRELOAD": helper, "QXMALLOC_STATS": "0", "QXMALLOC_MAP": os.path.join(d, "m.svg"),
          "QXMALLOC_PROF": "1:8192"})
r = subprocess.run([driver, "sites", "small"], cwd=d, env=e, capture_output=True, text=True, timeout=300)
check(r.returncode == 0, "map: exit %d %s" % (r.returncode, r.stderr[-300:]))
maps = glob.glob(os.path.join(d, "m*.svg"))
check(len(maps) == 1, "map: files %s" % os.listdir(d))
if maps:
    svg = open(maps[0]).read()
    sites = {int(m.group(1)): (m.group(2), int(m.group(3)), int(m.group(4))) for m in
             re.finditer(r'<qx:site rank="(\d+)" name="([^"]*)" in_use="(\d+)".*? cells="(\d+)"', svg)}
    cb = int(re.search(r'cell_bytes="(\d+)"', svg).group(1))
    check(sites.get(1, ("",))[0] == "site_big" and sites.get(2, ("",))[0] == "site_mid", "map: legend %s" % sites)
    if 1 in sites and 2 in sites:
        near(sites[1][1], 80 * MiB, "map: site_big in use")
        near(sites[2][1], 16 * MiB, "map: site_mid in use")
        # Each site's cells: at least those its bytes fill, at most those of its holding blocks.
        check(80 * MiB // cb * 0.9 <= sites[1][2] <= 80 * MiB // cb * 1.5, "map: site_big cells %d" % sites[1][2])
        check(16 * MiB // cb * 0.9 <= sites[2][2] <= 16 * MiB // cb * 1.5, "map: site_mid cells %d" % sites[2][2])
        check(svg.count('class="site0"') == sites[1][2] + 1, "map: site_big marks drawn")
    check("who holds it" in svg, "map: no legend of the sites")
# Without the profiler the map has no sites.
e.pop("QXMALLOC_PROF")
r = subprocess.run([driver, "realloc"], cwd=d, env=e, capture_output=True, text=True, timeout=300)
check("<qx:site" not in "".join(open(f).read() for f in glob.glob(os.path.join(d, "m*.svg")) if f not in maps),
      "map without the profiler names sites")

# The three sites: small blocks at a fine mean (so 16 MiB gets thousands of
# samples), large blocks at the default one, and with the checking mode on.
three_sites("small blocks", "small", {"QXMALLOC_PROF": "1:8192"})
three_sites("large blocks, default mean", "large", {"QXMALLOC_PROF": "1"})
three_sites("with the checking mode", "small", {"QXMALLOC_PROF": "1:8192", "QXMALLOC_CHECK": "1"})

# A profile that cannot be written says so, once.
d = tempfile.mkdtemp(prefix="qxprof")
e = {k: v for k, v in os.environ.items() if not k.startswith(("MALLOC_", "QXMALLOC_")) and k != "LD_PRELOAD"}
e.update({"QXMALLOC_PROF": "1", "QXMALLOC_PROF_FILE": "/nonexistent/dir/p"})
r = subprocess.run([driver, "sites", "large"], cwd=d, env=e, capture_output=True, text=True, timeout=300)
check(r.returncode == 0 and r.stderr.count("QXMALLOC_PROF: cannot write the heap profile /nonexistent/dir/p.") == 1,
      "unwritable: exit %d stderr %r" % (r.returncode, r.stderr))

# Off: no file.  (On, a process that took no sample writes none either.)
d, base, pids = run(["realloc"], {"QXMALLOC_PROF": "0"})
check(os.listdir(d) == [], "QXMALLOC_PROF=0 wrote %s" % os.listdir(d))

# Threads: every thread's samples (thread i keeps i + 1 MiB), in their arenas.
d, base, pids = run(["threads", "8"], {"QXMALLOC_PROF": "1:8192"})
per, arenas = parse(os.path.join(d, "qxprof.%d.heap" % pids[0]), base)
near(per["site_thread"][1], sum(i + 1 for i in range(8)) * MiB, "threads: site_thread in use")
near(per["site_mid"][1], 8 * MiB, "threads: site_mid in use")
check(len(arenas) >= 2 and 0 in arenas, "threads: arenas %s" % sorted(arenas))

# Several threads calling exit at once: one profile, complete, no leftovers.
d, base, pids = run(["exits", "8"], {"QXMALLOC_PROF": "1:8192"})
files = sorted(os.listdir(d))
check(files == ["qxprof.%d.heap" % pids[0], "qxprof.%d.peak.heap" % pids[0]], "exits: files %s" % files)
if files:
    per, _ = parse(os.path.join(d, "qxprof.%d.heap" % pids[0]), base)
    near(per["site_thread"][1], 16 * MiB, "exits: site_thread in use")

# Fork: each process its file; the child holds the parent's blocks and its own.
# The child's own site is 4 MiB of 4 KiB blocks: at a mean of 8 KiB its
# estimate's spread is about 4% (a 10% bound failed about one run in a
# hundred); at 2 KiB it is about 1.2%.
d, base, pids = run(["fork"], {"QXMALLOC_PROF": "1:2048"})
check(len(pids) == 2, "fork: pids %s" % pids)
if len(pids) == 2:
    parent, _ = parse(os.path.join(d, "qxprof.%d.heap" % pids[0]), base)
    child, _ = parse(os.path.join(d, "qxprof.%d.heap" % pids[1]), base)
    near(parent["site_big"][1], 8 * MiB, "fork: parent site_big")
    check(parent["site_mid"][1] == 0, "fork: parent has the child's site_mid")
    near(child["site_big"][1], 8 * MiB, "fork: child site_big")
    near(child["site_mid"][1], 4 * MiB, "fork: child site_mid")

# The user's signal: a profile of that moment, and the exit one after it;
# QXMALLOC_PROF_FILE names the files.
d = tempfile.mkdtemp(prefix="qxprof")
os.mkdir(os.path.join(d, "out"))
e = {k: v for k, v in os.environ.items() if not k.startswith(("MALLOC_", "QXMALLOC_"))}
e.update({"QXMALLOC_PROF": "1:8192", "QXMALLOC_PROF_SIGNAL": "USR1", "QXMALLOC_PROF_FILE": "out/p"})
r = subprocess.run([driver, "signal", "10"], cwd=d, env=e, capture_output=True, text=True, timeout=120)
check(r.returncode == 0, "signal: exit %d" % r.returncode)
base = int(re.search(r"base (0x[0-9a-f]+)", r.stdout).group(1), 16) - syms["site_big"][0]
pid = int(re.search(r"pid (\d+)", r.stdout).group(1))
at, _ = parse(os.path.join(d, "out", "p.%d.1.heap" % pid), base)
end, _ = parse(os.path.join(d, "out", "p.%d.heap" % pid), base)
near(at["site_big"][1], 16 * MiB, "signal: site_big at the signal")
check(at["site_mid"][1] == 0, "signal: site_mid before it was allocated")
near(end["site_mid"][1], 8 * MiB, "signal: site_mid at exit")

# The peak: 48 MiB freed before exit are in the peak profile only.
d, base, pids = run(["peak"], {"QXMALLOC_PROF": "1:8192"})
peak, _ = parse(os.path.join(d, "qxprof.%d.peak.heap" % pids[0]), base)
end, _ = parse(os.path.join(d, "qxprof.%d.heap" % pids[0]), base)
near(peak["site_big"][1], 48 * MiB, "peak: site_big at the peak")
check(end["site_big"][1] == 0, "peak: site_big at exit %d" % end["site_big"][1])
near(end["site_mid"][1], 8 * MiB, "peak: site_mid at exit")

# A process that never exits normally: the peak was written when it rose
# (each time an eighth above the last written, so it may lag the true peak
# by up to an eighth).
d, base, pids = run(["peakexit"], {"QXMALLOC_PROF": "1:8192"})
check(sorted(os.listdir(d)) == ["qxprof.%d.peak.heap" % pids[0]], "peakexit: files %s" % os.listdir(d))
if os.listdir(d):
    peak, _ = parse(os.path.join(d, "qxprof.%d.peak.heap" % pids[0]), base)
    near(peak["site_big"][1], 48 * MiB * 0.94, "peakexit: site_big at the written peak", tol=0.07)

# A buffer grown by realloc: its last size live; allocated, every size it
# moved to (64 MiB when it always moves) or only what it grew by in place
# (32 MiB when it never does).
d, base, pids = run(["realloc"], {"QXMALLOC_PROF": "1:8192"})
per, _ = parse(os.path.join(d, "qxprof.%d.heap" % pids[0]), base)
near(per["site_grow"][1], 32 * MiB, "realloc: site_grow in use")
check(0.9 * 32 * MiB <= per["site_grow"][3] <= 1.1 * 64 * MiB, "realloc: site_grow allocated %d" % per["site_grow"][3])

sys.exit(1 if failures else 0)
