#!/usr/bin/python3
"""Runs the benchmark suite against every allocator and writes the report.

Started by bench/run.sh, which builds the programs first.  Standard library
only (it runs under /usr/bin/python3).  Every allocator runs each benchmark
in its own process, and the allocators take turns run by run (A B C D A B C D
...), so that drift of the machine falls on all of them alike; the figure of
each is the median of its runs.
"""
import argparse
import concurrent.futures
import datetime
import hashlib
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
LIBDIR = "/usr/lib/x86_64-linux-gnu"

# name -> (LD_PRELOAD or None, extra environment, description)
PEERS = [
    ("glibc", None, {}, "the C library's allocator (not preloaded)"),
    ("jemalloc", LIBDIR + "/libjemalloc.so.2", {}, "libjemalloc2"),
    ("tcmalloc", LIBDIR + "/libtcmalloc_minimal.so.4", {}, "libtcmalloc-minimal4"),
    ("mimalloc", LIBDIR + "/libmimalloc.so.2", {}, "libmimalloc2.0"),
]
QX = "QX"      # the library as programs get it: libQXmalloc.so (locked build), a plain preload
QXST = "QX-st"  # libQXmalloc_st.so, the unlocked build, a plain preload
QX8 = "QX-g8"  # configuration 1 as written (8-byte grain)
QXC1 = "QX-c1"  # configuration 1 with only the two host items (grain 16, malloc(0) a block)
QXQ = "QX-nq33"  # as QX with 33 quick classes: quick arenas up to 520 bytes instead of 4600
FLOOR = "freelist"
BASE = QX
C1_CONFIG = "1"
G8_CONFIG = "1:qx_asizshft=3:qx_zeromalloc=0"


def log(*a):
    print(*a, file=sys.stderr, flush=True)


def allocators(build, extra=(), libs=()):
    lib = os.path.join(build, "libQXmalloc", "libQXmalloc.so")
    out = []
    for name, pre, env, desc in PEERS:
        if pre is None or os.path.exists(pre):
            out.append({"name": name, "preload": pre, "env": env, "desc": desc})
        else:
            log(f"bench: {pre} missing, {name} left out")
    st = os.path.join(build, "libQXmalloc", "libQXmalloc_st.so")
    if os.path.exists(lib):
        qx = [{"name": QX, "preload": lib, "env": {},
               "desc": "libQXmalloc.so (the locked build), a plain preload: the host defaults"}]
        if os.path.exists(st):
            qx.append({"name": QXST, "preload": st, "env": {},
                       "desc": "libQXmalloc_st.so (the unlocked build), a plain preload"})
        qx += [{"name": QX8, "preload": lib, "env": {"MALLOC_CONFIG": G8_CONFIG}, "grain8": True,
                "desc": f"libQXmalloc, MALLOC_CONFIG={G8_CONFIG}: configuration 1 as written (grain 8; real "
                        "programs get the items they need, those that need a 16-byte grain are not run)"},
               {"name": QXC1, "preload": lib, "no_real": True, "env": {"MALLOC_CONFIG": C1_CONFIG},
                "desc": f"libQXmalloc, MALLOC_CONFIG={C1_CONFIG} (configuration 1 named: the host items "
                        "without the tuning items)"},
               {"name": QXQ, "preload": lib, "no_real": True, "env": {"MALLOC_CONFIG": ":qx_nqalist=33"},
                "desc": "libQXmalloc, MALLOC_CONFIG=:qx_nqalist=33 (as QX, quick arenas up to 520 bytes instead of "
                        "the host defaults' 4600: no shared coarse classes)"}]
        for name, cfg in extra:
            qx.append({"name": name, "preload": lib, "env": {"MALLOC_CONFIG": cfg},
                       "desc": f"libQXmalloc, MALLOC_CONFIG={cfg} (--qx)"})
        for name, path in libs:
            qx.append({"name": name, "preload": path, "env": {},
                       "desc": f"{path}, a plain preload (--lib: another build, for a before/after)"})
        out[0:0] = qx
    floor = os.path.join(build, "bench", "libqxb_freelist.so")
    if os.path.exists(floor):
        out.append({"name": FLOOR, "preload": floor, "env": {}, "micro_only": True,
                    "desc": "bare free-list allocator (bench/freelist.c), the yardstick for the call cost"})
    return out


def env_for(a, runner=False, base=None):
    env = {k: v for k, v in (base if base is not None else os.environ).items()
           if k not in ("LD_PRELOAD", "MALLOC_CONFIG", "MALLOC_DEBUG", "QXB_PRELOAD")}
    env.update(a["env"])
    if a["preload"]:
        env["QXB_PRELOAD" if runner else "LD_PRELOAD"] = a["preload"]
    return env


def boost():
    """Timed children run at a slightly raised priority when allowed (root),
    so that other jobs on a shared machine disturb them less; the same for
    every allocator."""
    try:
        os.nice(-5)
    except OSError:
        pass


def run(cmd, a, cwd=None, timeout=600, timed=True):
    """One untimed-RSS run: (wall seconds, 0, exit status, stdout bytes, stderr text)."""
    t0 = time.perf_counter()
    p = subprocess.Popen(cmd, env=env_for(a), cwd=cwd, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=boost if timed else None)
    try:
        out, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
        return (time.perf_counter() - t0, 0, -999, out, "timeout")
    return (time.perf_counter() - t0, 0, p.returncode, out, err.decode(errors="replace"))


def run_rss(cmd, a, cwd=None, stdin_path=None, timeout=600, base_env=None):
    """A timed run through qxb_run: (wall seconds, peak RSS KiB, status, stdout, stderr).

    The runner measures the child (wall time, and peak RSS from wait4); the
    output goes to files, so this process does nothing while the child runs."""
    fin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
    resfile = os.path.join(SCRATCH, "run.tmp")
    with open(os.path.join(SCRATCH, "stdout.tmp"), "w+b") as outf, \
         open(os.path.join(SCRATCH, "stderr.tmp"), "w+b") as errf:
        try:
            subprocess.run([RUNNER, resfile] + cmd, env=env_for(a, True, base_env), cwd=cwd, stdin=fin,
                           stdout=outf, stderr=errf, timeout=timeout, preexec_fn=boost)
            with open(resfile) as f:
                wall, rss, rc = f.read().split()
            wall, rss, rc = float(wall), int(rss), int(rc)
        except (subprocess.TimeoutExpired, OSError, ValueError) as e:
            wall, rss, rc = 0.0, 0, -999
            errf.write(f"qxb_run: {e}".encode())
        if stdin_path:
            fin.close()
        outf.seek(0)
        errf.seek(0)
        out, err = outf.read(), errf.read().decode(errors="replace")
    return wall, rss, rc, out, err


SCRATCH = "/tmp"
RUNNER = None


# ---------------------------------------------------------------- micro
def micro(build, allocs, rounds, min_time, results):
    exe = os.path.join(build, "bench", "qxb_micro")
    if not os.path.exists(exe):
        log("bench: qxb_micro not built (no Google Benchmark); micro-benchmarks left out")
        return
    data = results.setdefault("micro", {})
    for r in range(rounds):
        for a in allocs:
            if a.get("broken"):
                continue
            wall, _, rc, out, err = run([exe, "--benchmark_format=json",
                                         f"--benchmark_min_time={min_time}"], a)
            if rc != 0:
                log(f"bench: micro under {a['name']} failed (status {rc}): {err.strip()[-300:]}")
                data.setdefault("_failed", {})[a["name"]] = f"status {rc}"
                continue
            doc = json.loads(out)
            for b in doc["benchmarks"]:
                name = b["name"].removeprefix("BM_")
                ns = b["real_time"] * {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
                data.setdefault(name, {}).setdefault(a["name"], []).append(ns)
        log(f"bench: micro round {r + 1}/{rounds} done")


# ---------------------------------------------------------------- icount
def icount(build, allocs, steps, results):
    exe = os.path.join(build, "bench", "qxb_icount")
    names = subprocess.run([exe, "list"], capture_output=True, text=True, check=True).stdout.split()
    data = results.setdefault("icount", {})
    jobs = []
    for a in allocs:
        if a.get("broken"):
            continue
        for n in names:
            jobs.append((n, a))

    def one(job):
        n, a = job
        outfile = os.path.join(SCRATCH, f"cg.{a['name']}.{n}.out")
        cmd = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={outfile}",
               "--collect-atstart=no", "--toggle-collect=qxb_measured", exe, n, str(steps)]
        _, _, rc, out, err = run(cmd, a, timeout=900, timed=False)
        m = re.search(r"Collected : (\d+)", err)
        try:
            os.unlink(outfile)
        except OSError:
            pass
        if rc != 0 or not m:
            return n, a["name"], None
        return n, a["name"], int(m.group(1)) / steps

    workers = max(1, (os.cpu_count() or 2) - 1)
    with concurrent.futures.ThreadPoolExecutor(workers) as ex:
        for n, an, v in ex.map(one, jobs):
            if v is not None:
                data.setdefault(n, {})[an] = v
    log("bench: instruction counts done")


# ---------------------------------------------------------------- workloads
def workloads(build, allocs, rounds, scale, results):
    exe = os.path.join(build, "bench", "qxb_work")
    names = subprocess.run([exe, "list"], capture_output=True, text=True, check=True).stdout.split()
    data = results.setdefault("work", {})
    for n in names:
        entry = data.setdefault(n, {"time": {}, "rss": {}, "check": {}, "failed": {}})
        for r in range(rounds):
            for a in allocs:
                if a.get("broken") or a.get("micro_only"):
                    continue
                wall, rss, rc, out, err = run_rss([exe, n, str(scale)], a)
                record(entry, a["name"], wall, rss, rc, out, err)
        log(f"bench: workload {n} done")
    check_outputs(data)


def record(entry, an, wall, rss, rc, out, err):
    if rc != 0:
        entry["failed"][an] = f"status {rc}: {err.strip()[-200:]}"
        return
    entry["time"].setdefault(an, []).append(wall)
    entry["rss"].setdefault(an, []).append(rss)
    # a workload reports what stays resident after it freed everything
    for line in (err.decode(errors="replace") if isinstance(err, bytes) else err).splitlines():
        if line.startswith("final_rss_kib="):
            entry.setdefault("final", {}).setdefault(an, []).append(int(line.split("=", 1)[1]))
    entry["check"].setdefault(an, set()).add(hashlib.sha1(out).hexdigest()[:12])


def check_outputs(data):
    """Every allocator must produce glibc's output; a different one is a failure."""
    for name, entry in data.items():
        if "glibc" in entry["failed"]:
            # no reference: the program itself failed on this input
            entry["skipped"] = "the run on glibc failed: " + entry["failed"]["glibc"]
        ref = entry["check"].get("glibc")
        for an, sums in list(entry["check"].items()):
            if ref is not None and sums != ref:
                entry["failed"][an] = "wrong output (checksum differs from glibc's)"
        for an in entry["failed"]:
            entry["time"].pop(an, None)
            entry["rss"].pop(an, None)
        entry["check"] = {k: sorted(v) for k, v in entry["check"].items()}


# ---------------------------------------------------------------- real programs
def load_dropin_suite():
    """The real-program suite of tests/real (input generators and environment), if present."""
    path = os.path.join(ROOT, "tests", "real", "real.py")
    if not os.path.exists(path):
        return None
    try:
        import importlib.util
        found = importlib.util.spec_from_file_location("qx_real_suite", path)
        m = importlib.util.module_from_spec(found)
        found.loader.exec_module(m)
        m.PROGRAMS, m.base_env  # the two things used here
        return m
    except Exception as e:  # a broken or changed suite: fall back to our own programs
        log(f"bench: tests/real/real.py not usable ({e}); using bench/real only")
        return None


def real_programs(allocs, rounds, quick, results, only=()):
    """Real programs, each input generated once; every run gets a fresh copy
    of the inputs (some programs write into their directory)."""
    work = os.path.join(SCRATCH, "real")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    py = "/usr/bin/python3"
    progs = []  # (label, command, input dir, stdin file, base environment, needs 16-byte grain)
    suite = load_dropin_suite()
    if suite:
        import random
        setup = os.path.join(ROOT, "tests", "real", "setup.sh")
        if os.path.exists(setup):
            subprocess.run(["bash", setup], stdout=subprocess.DEVNULL)
        for name, (gen, needs) in suite.PROGRAMS.items():
            # older form of the table: a flag "clang-built, needs the 16-byte grain"
            needs = ("qx_asizshft=4",) if needs is True else tuple(needs or ())
            d = os.path.join(work, name, "inputs")
            os.makedirs(d)
            try:
                cmd = gen(d, "small" if quick else "large", random.Random(1234))
            except Exception as e:
                log(f"bench: cannot generate the input of {name}: {e}")
                continue
            if not shutil.which(cmd[0]):
                continue
            progs.append((name, cmd, d, None, suite.base_env, needs))
    else:
        d = os.path.join(work, "own")
        os.makedirs(d)
        subprocess.run([py, os.path.join(HERE, "real", "gen_c.py"), "15" if quick else "40"],
                       stdout=open(os.path.join(d, "gen.c"), "w"), check=True)
        subprocess.run([py, os.path.join(HERE, "real", "gen_sql.py"), "30000" if quick else "100000"],
                       stdout=open(os.path.join(d, "gen.sql"), "w"), check=True)
        if shutil.which("gcc"):
            progs.append(("gcc -O2", ["sh", "-c", "gcc -O2 -c gen.c -o gen.o && cksum < gen.o"], d, None,
                          None, ()))
        if shutil.which("sqlite3"):
            progs.append(("sqlite3", ["sqlite3", ":memory:"], d, "gen.sql", None, ()))
    # A Python job with every object from the allocator (pymalloc off).
    d = os.path.join(work, "pyjob")
    os.makedirs(d)
    shutil.copy(os.path.join(HERE, "real", "py_workload.py"), d)
    progs.append(("python-malloc", [py, "py_workload.py", "1" if quick else "3"], d, None,
                  lambda run_dir: dict(os.environ, PYTHONMALLOC="malloc"), ()))

    if only:
        progs = [p for p in progs if p[0] in only]
    data = results.setdefault("real", {})
    for label, cmd, inputs, stdin, base, needs in progs:
        entry = data.setdefault(label, {"time": {}, "rss": {}, "check": {}, "failed": {}})
        for r in range(rounds):
            for a in allocs:
                if a.get("broken") or a.get("micro_only") or a.get("no_real"):
                    continue
                if a.get("grain8") and needs:
                    if any(n.startswith("qx_asizshft=") for n in needs):
                        entry["failed"][a["name"]] = "not run: the program needs 16-byte alignment"
                        continue
                    a = dict(a, env={"MALLOC_CONFIG": ":".join((G8_CONFIG,) + needs)})
                run_dir = os.path.join(work, "run")
                shutil.rmtree(run_dir, ignore_errors=True)
                shutil.copytree(inputs, run_dir)
                wall, rss, rc, out, err = run_rss(
                    cmd, a, cwd=run_dir, stdin_path=os.path.join(run_dir, stdin) if stdin else None,
                    base_env=base(run_dir) if base else None)
                record(entry, a["name"], wall, rss, rc, out, err)
        log(f"bench: real program {label} done")
    check_outputs(data)


# ---------------------------------------------------------------- build
def prepare(build, targets):
    """The build folder configured with the release preset when it is not
    yet (as bench/run.sh configures it), then the targets a script needs
    built in it."""
    if not os.path.exists(os.path.join(build, "CMakeCache.txt")):
        subprocess.run(["cmake", "--preset", "release", "-B", build], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "-j%d" % min(os.cpu_count() or 1, 8), "--target"] + targets, check=True,
                   stdout=subprocess.DEVNULL)


# ---------------------------------------------------------------- sanity
def sanity(build, allocs):
    """An allocator that cannot run a small workload correctly is left out."""
    exe = os.path.join(build, "bench", "qxb_work")
    ref = None
    for a in allocs:
        if a["name"] == "glibc":
            ref = run([exe, "strings", "1"], a)[3]
    for a in allocs:
        _, _, rc, out, err = run([exe, "strings", "1"], a, timeout=120)
        if rc != 0 or out != ref:
            a["broken"] = f"status {rc}, output {out[:40]!r}, {err.strip()[-200:]!r}"
            log(f"bench: {a['name']} fails the sanity run ({a['broken']}); left out")


# ---------------------------------------------------------------- main
def machine():
    def sh(cmd):
        try:
            return subprocess.run(cmd, shell=True, capture_output=True, text=True).stdout.strip()
        except OSError:
            return ""
    model = sh("lscpu | sed -n 's/^Model name: *//p'") or platform.processor()
    return {
        "cpu": model,
        "cpus": os.cpu_count(),
        "kernel": platform.release(),
        "glibc": sh("ldd --version | head -1"),
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "packages": sh("dpkg-query -W -f '${Package} ${Version}\\n' libjemalloc2 "
                       "libtcmalloc-minimal4 libmimalloc2.0 2>/dev/null").splitlines(),
        "commit": sh(f"git -C {ROOT} rev-parse --short HEAD"),
        "load": [round(x, 1) for x in os.getloadavg()],
    }


def main():
    global SCRATCH, RUNNER
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", required=True)
    ap.add_argument("--out", default=os.path.join(ROOT, "build", "bench-results"))
    ap.add_argument("--quick", action="store_true", help="fewer rounds and smaller inputs (~3 min)")
    ap.add_argument("--only", default="micro,icount,work,real")
    ap.add_argument("--allocs", default="", help="comma-separated subset of allocator names")
    ap.add_argument("--programs", default="", help="comma-separated subset of the real programs")
    ap.add_argument("--qx", action="append", default=[], metavar="NAME=CONFIG",
                    help="one more column: the library with MALLOC_CONFIG=CONFIG (repeatable)")
    ap.add_argument("--lib", action="append", default=[], metavar="NAME=PATH",
                    help="one more column: another build of the library, a plain preload (repeatable)")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    args.build = os.path.abspath(args.build)
    args.out = os.path.abspath(args.out)
    SCRATCH = args.out
    RUNNER = os.path.join(args.build, "bench", "qxb_run")
    extra = []
    for v in args.qx:
        name, sep, cfg = v.partition("=")
        if not sep or not name:
            ap.error(f"--qx wants NAME=CONFIG, not {v!r}")
        extra.append((name, cfg))
    libs = []
    for v in args.lib:
        name, sep, path = v.partition("=")
        if not sep or not name:
            ap.error(f"--lib wants NAME=PATH, not {v!r}")
        libs.append((name, os.path.abspath(path)))
    allocs = allocators(args.build, extra, libs)
    if args.allocs:
        keep = args.allocs.split(",")
        allocs = [a for a in allocs if a["name"] in keep or a["name"] == "glibc"]
    sanity(args.build, allocs)
    only = args.only.split(",")
    results = {"machine": machine(), "quick": args.quick,
               "allocators": [{k: a.get(k) for k in ("name", "desc", "broken", "micro_only")}
                              for a in allocs]}
    rounds = 3 if args.quick else 5
    t0 = time.time()
    phases = results.setdefault("phase_seconds", {})

    def phase(name, fn, *a):
        if name in only:
            t = time.time()
            fn(*a)
            phases[name] = round(time.time() - t)

    phase("micro", micro, args.build, allocs, rounds, 0.05 if args.quick else 0.1, results)
    if shutil.which("valgrind"):
        phase("icount", icount, args.build, allocs, 20000, results)
    phase("work", workloads, args.build, allocs, rounds, 1 if args.quick else 2, results)
    phase("real", real_programs, allocs, 3 if args.quick else 4, args.quick, results,
          [p for p in args.programs.split(",") if p])
    results["machine"]["load"] += [round(x, 1) for x in os.getloadavg()]
    results["seconds"] = round(time.time() - t0)
    path = os.path.join(args.out, "results.json")
    with open(path, "w") as f:
        json.dump(results, f, indent=1, default=list)
    log(f"bench: results in {path} ({results['seconds']} s)")
    print(path)


if __name__ == "__main__":
    main()
