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
