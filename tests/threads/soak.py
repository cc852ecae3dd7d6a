#!/usr/bin/env python3
"""The long threaded run, by hand (CI runs the short one, threads.soak).

    python3 tests/threads/soak.py --build build/release [--scale 10] [--peers]

--scale 1 is the CI length (15 seconds of soak, 500 short threads); 10 is
the long run.  Steps, each a fresh process with the default library
preloaded, each ended by a timeout of four times its length plus two
minutes (a hang):
  soak    8 workers over shared slots, a thread starting short-lived threads
          with allocating key destructors and cancelling others, a thread
          forking without pause, under an address-space limit of 2 GiB;
  churn   the same workers alone, no limit (the growth figure);
  tsd     500 x scale short threads one after another with allocating
          destructors (arena count, heap, address space);
  vlimit  8 threads of 100 MiB each under limits of 1.2 and 1.5 GiB.
--peers adds the churn step under the C library's allocator and the
installed peers.  Prints one Markdown table of the figures.
"""
import argparse
import os
import subprocess
import sys
import time

PEERS = [("glibc", ""),
         ("jemalloc", "/usr/lib/x86_64-linux-gnu/libjemalloc.so.2"),
         ("tcmalloc", "/usr/lib/x86_64-linux-gnu/libtcmalloc_minimal.so.4"),
         ("mimalloc", "/usr/lib/x86_64-linux-gnu/libmimalloc.so.2")]


def run(cmd, preload, seconds):
    env = dict(os.environ)
    env.pop("MALLOC_CONFIG", None)
    env["LD_PRELOAD"] = preload
    t0 = time.time()
    try:
        p = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=4 * seconds + 120)
        out, rc, hang = p.stdout.decode(errors="replace"), p.returncode, False
    except subprocess.TimeoutExpired as e:
        out, rc, hang = (e.stdout or b"").decode(errors="replace"), None, True
    return out, rc, hang, time.time() - t0


def figures(out):
    last = [l for l in out.splitlines() if l.startswith("ops=") or l.startswith("threads=") or
            l.startswith("limit=")]
    return last[-1] if last else ""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--scale", type=int, default=10)
    ap.add_argument("--peers", action="store_true")
    a = ap.parse_args()
    lib = os.path.abspath(os.path.join(a.build, "libQXmalloc", "libQXmalloc.so"))
    tdir = os.path.join(a.build, "tests", "threads")
    soak = os.path.join(tdir, "threads_soak_driver")
    arena = os.path.join(tdir, "threads_arena_driver")
    secs = 15 * a.scale
    steps = [
        ("soak", "QXmalloc", [soak, str(secs), "churn", "cancel", "fork", "vlimit=2048", "every=%d" % max(5, secs // 10)],
         lib, secs),
        ("churn", "QXmalloc", [soak, str(secs), "every=%d" % max(5, secs // 10)], lib, secs),
        ("tsd", "QXmalloc", [arena, "tsd", str(500 * a.scale)], lib, 60),
        ("vlimit 1229", "QXmalloc", [arena, "vlimit", "1229"], lib, 60),
        ("vlimit 1536", "QXmalloc", [arena, "vlimit", "1536"], lib, 60),
    ]
    if a.peers:
        for name, so in PEERS:
            if not so or os.path.exists(so):
                steps.append(("churn", name, [soak, str(secs), "every=%d" % max(5, secs // 10)], so, secs))
    rows, bad = [], 0
    for step, who, cmd, preload, s in steps:
        out, rc, hang, took = run(cmd, preload, s)
        sys.stderr.write(out)
        ok = rc == 0 and "\nOK" in out
        bad += not ok
        f = figures(out)
        outcome = "hang" if hang else ("ok" if ok else "FAIL (rc %s)" % rc)
        rows.append((step, who, "%.0f" % took, outcome, f))
    print("| Step | Allocator | Seconds | Outcome | Figures |")
    print("|---|---|---|---|---|")
    for step, who, took, outcome, f in rows:
        print("| %s | %s | %s | %s | %s |" % (step, who, took, outcome, f.replace(" MiB", "M").replace(" KiB", "K")))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
