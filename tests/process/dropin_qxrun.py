#!/usr/bin/env python3
"""tools/qxrun from outside: it adds nothing to the environment but the
preload, the statistics at exit, threads run, and --st (the unlocked build).

    dropin_qxrun.py QXRUN BUILD_DIR
"""
import os
import re
import subprocess
import sys

qxrun, build = sys.argv[1], sys.argv[2]
failures = 0


def run(args, **env):
    e = {k: v for k, v in os.environ.items() if not k.startswith(("MALLOC_", "QXMALLOC_")) and k != "LD_PRELOAD"}
    e["QXMALLOC_BUILD"] = build
    for k, v in env.items():
        if v is None:
            e.pop(k, None)
        else:
            e[k] = v
    return subprocess.run([qxrun] + args, env=e, capture_output=True, text=True, timeout=120)


def check(cond, what, p=None):
    global failures
    if not cond:
        failures += 1
        print("FAIL:", what)
        if p is not None:
            print("  exit", p.returncode, "stdout", repr(p.stdout[:500]), "stderr", repr(p.stderr[:1500]))


# MALLOC_CONFIG as the program sees it: as given, or unset.
show = ["sh", "-c", 'printf "%s|%s|%s" "${MALLOC_CONFIG-unset}" "$LD_PRELOAD" "$MALLOC_DEBUG"']
lib = os.path.join(build, "libQXmalloc", "libQXmalloc.so")
for given in (None, ":qx_nqalist=9", "2", "qx_asizshft=3"):
    p = run(show, MALLOC_CONFIG=given)
    cfg, preload, _ = p.stdout.split("|")
    want = "unset" if given is None else given
    check(p.returncode == 0 and cfg == want, f"MALLOC_CONFIG {given!r} became {cfg!r}", p)
    check(preload == lib, f"LD_PRELOAD {preload!r}", p)

# The library really serves the program, with the 16-byte grain: a
# clang-built program starts, GNU grep works, and stdout is untouched.
for prog in (["clang-format", "--version"], ["grep", "-c", "x"]):
    if os.path.exists("/usr/bin/" + prog[0]):
        p = subprocess.run([qxrun] + prog, input="x\n", capture_output=True, text=True, timeout=120,
                           env=dict(os.environ, QXMALLOC_BUILD=build))
        check(p.returncode == 0 and p.stderr == "", f"{prog[0]} under qxrun", p)

# --stats: one summary for the process qxrun started (not for its children),
# the program's own output untouched; QXMALLOC_STATS=all or --children for
# every process.  Its figures hang together: the heap's resident memory is
# what was obtained less what is not resident, within the process's own, and
# a 64 MiB block freed before exit is counted as given back.
python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else "python3"
py = [python, "-c", "import subprocess; print(sum(range(10**5))); subprocess.run(['true'])"]
UNITS = {"B": 1, "KiB": 1 << 10, "MiB": 1 << 20, "GiB": 1 << 30}
SIZE = r"([\d.]+) (B|KiB|MiB|GiB)"


def summary(text, name="python3"):
    """The figures of the summary of process name, in bytes, or None."""
    m = re.search(r"QXmalloc statistics \[\d+ " + name + r"\]\n((?:  .*\n)+)", text)
    if not m:
        return None
    f = {}
    for line in m.group(1).splitlines():
        label, rest = line[2:17].strip(), line[17:]
        sizes = [float(v) * UNITS[u] for v, u in re.findall(SIZE, rest)]
        f[label] = sizes
    return f


def near(a, b, of):
    """a and b equal but for rounding to one decimal in the unit of of."""
    unit = max(u for u in UNITS.values() if u <= max(of, 1))
    return abs(a - b) <= 0.11 * unit


p = run(["--stats"] + py)
check(p.returncode == 0 and p.stdout == "4999950000\n", "--stats changed the program's output", p)
f = summary(p.stderr)
check(len(re.findall(r"QXmalloc statistics", p.stderr)) == 1 and f is not None, "--stats: want one summary", p)
want = ["heap resident", "in use", "free, resident", "given back", "process", "quick classes", "arenas"]
check(f is not None and list(f) == want, f"--stats lines: {f and list(f)}", p)
for opts, e in ((["--stats"], {"QXMALLOC_STATS": "all"}), (["--stats", "--children"], {})):
    p = run(opts + py, **e)
    check(summary(p.stderr) and summary(p.stderr, "true"), f"{opts} {e}: want the child's summary too", p)
p = run(["--stats", python, "-c", "x = bytearray(64 << 20); x[-1] = 1; del x"])
f = summary(p.stderr)
check(f is not None, "--stats after a freed 64 MiB block", p)
if f:
    res, obtained, gone = f["heap resident"][:3]
    check(near(res, obtained - gone, obtained) and res <= f["process"][0] and f["in use"][0] <= res,
          f"resident {res} of obtained {obtained} less {gone}, process {f['process'][0]}", p)
    check(obtained >= 64 << 20 and gone >= 60 << 20 and f["given back"][0] >= 60 << 20,
          f"the freed block is not counted as given back: {f}", p)

# With threads: one line per arena, eight at most, the rest as one total,
# and the arenas' resident memory adds up to the heap's.
ten = ("import threading\nb = threading.Barrier(10)\ndef f():\n    x = [bytes(100000) for i in range(20)]\n"
       "    b.wait()\nts = [threading.Thread(target=f) for i in range(10)]\n[t.start() for t in ts]\n"
       "[t.join() for t in ts]")
p = run(["--stats", python, "-c", ten])
m = re.search(r"\n  arenas +(\d+)  main: .*\n((?: {28}.*\n)*)", p.stderr)
check(m and int(m.group(1)) == 11 and len(m.group(2).splitlines()) == 8 and "3 more:" in m.group(2),
      "--stats with 10 threads: want 11 arenas, 7 thread lines and one for the other 3", p)
f = summary(p.stderr)
if f and m:
    lines = [m.group(0).splitlines()[1]] + m.group(2).splitlines()
    parts = [float(v) * UNITS[u] for l in lines for v, u in re.findall(r"resident " + SIZE, l)]
    total = f["heap resident"][0]
    unit = max(u for u in UNITS.values() if u <= total)
    check(len(parts) == 9 and abs(sum(parts) - total) <= 0.05 * unit * (len(parts) + 1),
          f"arenas' resident {parts} against the heap's {total}", p)

# A program that starts threads runs as it does without the library, with
# nothing on standard error.
p = run([python, "-c", "import threading\nfor i in range(3): t = threading.Thread(target=print, args=(i,)); t.start(); t.join()"])
check(p.returncode == 0 and p.stdout == "0\n1\n2\n" and p.stderr == "", "threads under qxrun", p)

# --st: the unlocked build.
p = run(["--st"] + show)
check(p.returncode == 0 and p.stdout.split("|")[1] == os.path.join(build, "libQXmalloc", "libQXmalloc_st.so"),
      "--st preloads libQXmalloc_st.so", p)
p = run([])
check(p.returncode == 2 and "usage" in p.stderr, "no program", p)

print(f"{failures} failures")
sys.exit(failures != 0)
