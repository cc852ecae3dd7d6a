#!/usr/bin/env python3
"""Run one scenario in a fresh process and check it from outside.

The child starts with MALLOC_CONFIG and MALLOC_DEBUG removed from the
environment, then gets the variables given with --env.  Its exit status (or
the signal that ended it), its standard error (byte for byte, or by a regular
expression) and its standard output are compared with what the case expects.
"""
import argparse
import os
import re
import signal
import subprocess
import sys


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--env", action="append", default=[], help="NAME=VALUE for the child")
    ap.add_argument("--exit", type=int, default=None, help="expected exit status")
    ap.add_argument("--signal", default=None, help="expected terminating signal, e.g. SIGABRT")
    ap.add_argument("--stderr-file", default=None, help="file holding the exact expected stderr")
    ap.add_argument("--stderr-text", default=None, help="exact expected stderr (\\n, \\t escapes)")
    ap.add_argument("--stderr-regex", default=None, help="regex the whole stderr must match (DOTALL)")
    ap.add_argument("--stdout-regex", default=None, help="regex that must be found in stdout")
    ap.add_argument("--timeout", type=float, default=120)
    ap.add_argument("cmd", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    cmd = a.cmd[1:] if a.cmd and a.cmd[0] == "--" else a.cmd
    env = {k: v for k, v in os.environ.items() if k not in ("MALLOC_CONFIG", "MALLOC_DEBUG", "QXMALLOC_CHECK")}
    for item in a.env:
        k, _, v = item.partition("=")
        env[k] = v
    # Core images of expected panics are not wanted on disk.
    def no_core():
        import resource
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    p = subprocess.run(cmd, env=env, capture_output=True, timeout=a.timeout, preexec_fn=no_core)
    ok = True
    def fail(msg):
        nonlocal ok
        ok = False
        print("FAIL:", msg)
    if a.signal is not None:
        want = -int(getattr(signal, a.signal))
        if p.returncode != want:
            fail(f"expected death by {a.signal}, got return code {p.returncode}")
    elif a.exit is not None and p.returncode != a.exit:
        fail(f"expected exit {a.exit}, got {p.returncode}")
    err = p.stderr
    if a.stderr_file is not None:
        want = open(a.stderr_file, "rb").read()
        if err != want:
            fail(f"stderr differs:\n--- expected\n{want!r}\n--- got\n{err!r}")
    if a.stderr_text is not None:
        want = a.stderr_text.encode().decode("unicode_escape").encode("latin-1")
        if err != want:
            fail(f"stderr differs:\n--- expected\n{want!r}\n--- got\n{err!r}")
    if a.stderr_regex is not None and not re.fullmatch(a.stderr_regex.encode(), err, re.S):
        fail(f"stderr does not match {a.stderr_regex!r}:\n{err!r}")
    if a.stdout_regex is not None and not re.search(a.stdout_regex.encode(), p.stdout, re.S):
        fail(f"stdout does not match {a.stdout_regex!r}:\n{p.stdout!r}")
    if not ok:
        print("stdout:", p.stdout.decode(errors="replace"))
        print("stderr:", err.decode(errors="replace"))
        sys.exit(1)


if __name__ == "__main__":
    main()
