#!/usr/bin/env python3
"""tools/qxrun from outside: the platform items it adds to MALLOC_CONFIG,
the statistics at exit, and --threads (the locked build).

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


# MALLOC_CONFIG as the program sees it: the user's keys win.
show = ["sh", "-c", 'printf "%s|%s" "$MALLOC_CONFIG" "$LD_PRELOAD"']
# The tuning items come only with the default configuration (no number).
for given, want in [(None, ":qx_asizshft=4:qx_zeromalloc=1:qx_nqalist=17:qx_missthrash=1000"),
                    (":qx_nqalist=9", ":qx_nqalist=9:qx_asizshft=4:qx_zeromalloc=1:qx_missthrash=1000"),
                    ("2", "2:qx_asizshft=4:qx_zeromalloc=1"),
                    ("1:qx_asizshft=3", "1:qx_asizshft=3:qx_zeromalloc=1"),
                    ("5:qx_zeromalloc=0:qx_maxsrch=9", "5:qx_zeromalloc=0:qx_maxsrch=9:qx_asizshft=4"),
                    # The number field is never an item, whatever it reads.
                    ("qx_asizshft=3", "qx_asizshft=3:qx_asizshft=4:qx_zeromalloc=1")]:
    p = run(show, MALLOC_CONFIG=given)
    cfg, _, preload = p.stdout.partition("|")
    check(p.returncode == 0 and cfg == want, f"MALLOC_CONFIG {given!r} became {cfg!r}, want {want!r}", p)
    want = os.path.join(build, "tools", "libqxguard.so") + ":" + os.path.join(build, "libQXmalloc", "libQXmalloc.so")
    check(preload == want, f"LD_PRELOAD {preload!r}", p)

# The library really serves the program, with the 16-byte grain: a
# clang-built program starts, GNU grep works, and stdout is untouched.
for prog in (["clang-format", "--version"], ["grep", "-c", "x"]):
    if os.path.exists("/usr/bin/" + prog[0]):
        p = subprocess.run([qxrun] + prog, input="x\n", capture_output=True, text=True, timeout=120,
                           env=dict(os.environ, QXMALLOC_BUILD=build))
        check(p.returncode == 0 and p.stderr == "", f"{prog[0]} under qxrun", p)

# --stats: one block for the process qxrun started (not for its children),
# the program's own output untouched; QXMALLOC_STATS=all for every process.
python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else "python3"
py = [python, "-c", "import subprocess; print(sum(range(10**5))); subprocess.run(['true'])"]
block = r"QXmalloc statistics \[(\d+) python3\]\n  heap obtained +[1-9]\d* bytes\n(  .*\n){6}"
p = run(["--stats"] + py)
check(p.returncode == 0 and p.stdout == "4999950000\n", "--stats changed the program's output", p)
check(len(re.findall(r"QXmalloc statistics", p.stderr)) == 1 and re.search(block, p.stderr),
      "--stats did not print one statistics block", p)
p = run(py, QXMALLOC_STATS="all")
check(re.search(block, p.stderr) and re.search(r"QXmalloc statistics \[\d+ true\]", p.stderr),
      "QXMALLOC_STATS=all: want the child's block too", p)

# A program that starts threads is told so, once, and runs on.
p = run([python, "-c", "import threading\nfor i in range(3): t = threading.Thread(target=print, args=(i,)); t.start(); t.join()"])
check(p.returncode == 0 and p.stdout == "0\n1\n2\n"
      and re.fullmatch(r"qxrun: warning: python\S* starts a thread; libQXmalloc serves one thread at a time\n", p.stderr),
      "thread warning", p)

# --threads: the locked build alone, no thread warning.
p = run(["--threads"] + show)
check(p.returncode == 0 and p.stdout.partition("|")[2] == os.path.join(build, "libQXmalloc", "libQXmalloc_mt.so"),
      "--threads preloads libQXmalloc_mt.so", p)
p = run([])
check(p.returncode == 2 and "usage" in p.stderr, "no program", p)

print(f"{failures} failures")
sys.exit(failures != 0)
