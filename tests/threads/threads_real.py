#!/usr/bin/env python3
"""Run a real multi-threaded program with the library preloaded and compare
its output with a run of the same program without it.

    threads_real.py --lib path/to/libQXmalloc.so {xz|sort|python|git|node|perl}

Inputs are generated (deterministically) in a temporary folder.  The
preloaded runs are a plain preload: no MALLOC_CONFIG, the library's own
host defaults.  Exit 0: identical; 1: a difference or a failure; 77:
the program is not installed.
"""
import argparse
import hashlib
import os
import random
import shutil
import subprocess
import sys
import tempfile

def env_for(lib, extra=None):
    env = {k: v for k, v in os.environ.items()
           if k not in ("MALLOC_CONFIG", "MALLOC_DEBUG", "LD_PRELOAD")}
    env.update(extra or {})
    if lib:
        env["LD_PRELOAD"] = lib
    return env


def run(cmd, lib, cwd, stdin=None, extra=None):
    p = subprocess.run(cmd, env=env_for(lib, extra), cwd=cwd, input=stdin, capture_output=True, timeout=600)
    return p.returncode, p.stdout, p.stderr


def both(name, cmd, lib, cwd, stdin=None, extra=None):
    """(name, run without the library, run with it)."""
    return name, run(cmd, None, cwd, stdin, extra), run(cmd, lib, cwd, stdin, extra)


def digest(b):
    return hashlib.sha256(b).hexdigest()[:16]


def text_lines(rnd, n):
    words = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india", "juliett",
             "kilo", "lima", "mike", "november", "oscar", "papa"]
    return "".join(" ".join(rnd.choice(words) for _ in range(rnd.randint(1, 12))) + " %d\n" % rnd.randint(0, 10**9)
                   for _ in range(n)).encode()


def case_xz(tmp, lib):
    data = text_lines(random.Random(1), 250000)  # about 15 MB: several blocks per thread
    path = os.path.join(tmp, "in.txt")
    with open(path, "wb") as f:
        f.write(data)
    # Small blocks: every block starts an encoder in a worker thread, so
    # the workers allocate and free all along, not only at start-up.
    comp = both("xz -T4 compress", ["xz", "-T4", "--block-size=64KiB", "-3", "-c", path], lib, tmp)
    # The round trip, multi-threaded as well, of what each run produced.
    _, ref, got = comp
    dec = ("xz -T4 decompress", run(["xz", "-T4", "-d", "-c"], None, tmp, ref[1]),
           run(["xz", "-T4", "-d", "-c"], lib, tmp, got[1]))
    trip = ("round trip", (0, data, b""), dec[2])
    return [comp, dec, trip]


def case_sort(tmp, lib):
    path = os.path.join(tmp, "in.txt")
    with open(path, "wb") as f:
        f.write(text_lines(random.Random(2), 600000))
    base = ["sort", "--parallel=4", "-S", "200M", "-T", tmp]
    return [both("sort", base + [path], lib, tmp),
            both("sort -n -k3", base + ["-n", "-k3", path], lib, tmp),
            both("sort -u", base + ["-u", path], lib, tmp)]


PY_SCRIPT = r'''
import concurrent.futures, hashlib, json, sys

def work(i):
    # Many objects of many sizes, made and dropped in every worker thread.
    d = {}
    for j in range(4000):
        k = "k%d-%d" % (i, j)
        d[k] = [j] * (j % 37) + [k * (j % 9)]
    s = json.dumps(d, sort_keys=True)
    b = bytearray(s.encode())
    for j in range(0, len(b), 97):
        b[j] ^= 0x20
    parts = sorted(s.split(","), key=lambda x: (len(x), x))
    return i, hashlib.sha256(bytes(b)).hexdigest(), len(parts), parts[len(parts) // 2]

with concurrent.futures.ThreadPoolExecutor(max_workers=8) as ex:
    for r in ex.map(work, range(32)):
        print(*r)
'''


# ctypes releases the interpreter lock around a foreign call, so these
# workers really are inside malloc, realloc and free at the same time.
PY_CTYPES = r'''
import concurrent.futures, ctypes, hashlib, random
libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
libc.malloc.argtypes = [ctypes.c_size_t]
libc.realloc.restype = ctypes.c_void_p
libc.realloc.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
libc.free.argtypes = [ctypes.c_void_p]

def work(i):
    rnd = random.Random(i)
    live, h = [], hashlib.sha256()
    for j in range(3000):
        if live and rnd.random() < 0.45:
            p, n, b = live.pop(rnd.randrange(len(live)))
            got = ctypes.string_at(p, n)
            if got != bytes([b]) * n:
                return i, "damaged block"
            h.update(got[:8])
            if rnd.random() < 0.5:
                m = rnd.randint(1, 3000)
                p = libc.realloc(p, m)
                if ctypes.string_at(p, min(n, m)) != bytes([b]) * min(n, m):
                    return i, "realloc lost data"
                ctypes.memset(p, b, m)
                live.append((p, m, b))
            else:
                libc.free(p)
        else:
            n, b = rnd.randint(1, 3000), rnd.randrange(256)
            p = libc.malloc(n)
            ctypes.memset(p, b, n)
            live.append((p, n, b))
    for p, n, b in live:
        libc.free(p)
    return i, h.hexdigest()

with concurrent.futures.ThreadPoolExecutor(max_workers=8) as ex:
    for r in ex.map(work, range(16)):
        print(*r)
'''


def case_python(tmp, lib):
    path = os.path.join(tmp, "pool.py")
    with open(path, "w") as f:
        f.write(PY_SCRIPT)
    cmd = [sys.executable, path]
    # PYTHONMALLOC=malloc: every object of the interpreter comes from the
    # library, not only the large ones.
    cpath = os.path.join(tmp, "pool_ctypes.py")
    with open(cpath, "w") as f:
        f.write(PY_CTYPES)
    return [both("thread pool", cmd, lib, tmp),
            both("thread pool, PYTHONMALLOC=malloc", cmd, lib, tmp, extra={"PYTHONMALLOC": "malloc"}),
            both("thread pool calling malloc", [sys.executable, cpath], lib, tmp)]


def fast_import_stream(rnd, commits, files):
    out = []
    contents = {f: text_lines(rnd, 200) for f in range(files)}
    for c in range(commits):
        changed = rnd.sample(range(files), 5)
        out.append(b"commit refs/heads/main\n")
        out.append(b"committer T <t@example.org> %d +0000\n" % (1700000000 + c * 60))
        msg = b"change %d\n" % c
        out.append(b"data %d\n%s" % (len(msg), msg))
        for f in (range(files) if c == 0 else changed):
            lines = contents[f].split(b"\n")
            i = rnd.randrange(len(lines))
            lines[i] = b"edited %d in commit %d" % (rnd.randint(0, 10**6), c)
            contents[f] = b"\n".join(lines)
            out.append(b"M 100644 inline dir%d/file%d.txt\n" % (f % 7, f))
            out.append(b"data %d\n%s\n" % (len(contents[f]), contents[f]))
    return b"".join(out)


def case_git(tmp, lib):
    repo_ref = os.path.join(tmp, "ref")
    subprocess.run(["git", "init", "-q", "-b", "main", repo_ref], check=True, env=env_for(None))
    stream = fast_import_stream(random.Random(3), 300, 60)
    p = subprocess.run(["git", "fast-import", "--quiet"], cwd=repo_ref, input=stream, env=env_for(None),
                       capture_output=True)
    if p.returncode:
        return [("fast-import", (p.returncode, p.stdout, p.stderr), (p.returncode, p.stdout, p.stderr))]
    repo_lib = os.path.join(tmp, "lib")
    shutil.copytree(repo_ref, repo_lib, symlinks=True)
    # Delta search in four threads; the pack bytes may differ between runs,
    # what it holds may not.
    repack = ["git", "-c", "pack.threads=4", "repack", "-a", "-d", "-f", "-q", "--window=50"]
    res = [("repack", run(repack, None, repo_ref), run(repack, lib, repo_lib))]
    for name, cmd in (("fsck", ["git", "-c", "pack.threads=4", "fsck", "--full", "--strict", "--no-progress"]),
                      ("objects", ["git", "cat-file", "--batch-all-objects", "--batch-check"]),
                      ("log", ["git", "log", "--stat", "--format=%H %T %s"]),
                      ("archive", ["git", "archive", "--format=tar", "HEAD"])):
        res.append((name, run(cmd, None, repo_ref), run(cmd, lib, repo_lib)))
    return res


NODE_SCRIPT = r"""
const { Worker, isMainThread, parentPort, workerData } = require('worker_threads');
const crypto = require('crypto');
if (isMainThread) {
  const out = new Array(8);
  let done = 0;
  for (let i = 0; i < 8; i++) {
    const w = new Worker(__filename, { workerData: i });
    w.on('message', m => { out[i] = m; if (++done === 8) console.log(out.join('\n')); });
  }
} else {
  const i = workerData, h = crypto.createHash('sha256'), keep = [];
  for (let j = 0; j < 200000; j++) {
    const o = { k: 'w' + i + '-' + j, v: 'x'.repeat((i * 7 + j) % 300), b: Buffer.alloc((j * 13) % 2000, j & 255) };
    keep.push(o);
    if (keep.length > 500) { const d = keep.shift(); h.update(d.k + d.v); h.update(d.b); }
  }
  const m = new Map();
  for (let j = 0; j < 50000; j++) m.set('k' + j, [j, String(j * i)]);
  for (let j = 0; j < 50000; j += 3) m.delete('k' + j);
  h.update(String(m.size));
  parentPort.postMessage(i + ' ' + h.digest('hex'));
}
"""

PERL_SCRIPT = r"""
use strict; use warnings; use threads; use Digest::MD5 qw(md5_hex);
my @t = map { my $id = $_; threads->create(sub {
    my (%h, @a, $s);
    for my $i (1 .. 150000) {
        $h{"k$id-$i"} = "v" x (($i * $id) % 200);
        push @a, [$i, "x" x ($i % 64)];
        shift @a if @a > 300;
        delete $h{"k$id-" . ($i - 200)} if $i > 200;
    }
    $s .= "$_=$h{$_};" for sort keys %h;
    return "$id " . md5_hex($s) . " " . scalar(@a);
}) } 1 .. 8;
print $_->join, "
" for @t;
"""


def case_node(tmp, lib):
    path = os.path.join(tmp, "workers.js")
    with open(path, "w") as f:
        f.write(NODE_SCRIPT)
    return [both("node worker_threads", ["node", path], lib, tmp)]


def case_perl(tmp, lib):
    path = os.path.join(tmp, "threads.pl")
    with open(path, "w") as f:
        f.write(PERL_SCRIPT)
    if subprocess.run(["perl", "-Mthreads", "-e1"], capture_output=True, env=env_for(None)).returncode:
        return None
    return [both("perl threads", ["perl", path], lib, tmp)]


CASES = {"xz": ("xz", case_xz), "sort": ("sort", case_sort), "python": (None, case_python), "git": ("git", case_git),
         "node": ("node", case_node), "perl": ("perl", case_perl)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lib", required=True)
    ap.add_argument("program", choices=sorted(CASES))
    a = ap.parse_args()
    exe, fn = CASES[a.program]
    if exe and not shutil.which(exe):
        print("SKIP: %s is not installed" % exe)
        return 77
    lib = os.path.abspath(a.lib)
    ok = True
    with tempfile.TemporaryDirectory(prefix="qx_threads_") as tmp:
        results = fn(tmp, lib)
        if results is None:
            print("SKIP: %s cannot run here" % a.program)
            return 77
        for name, ref, got in results:
            same = ref == got
            print("%-28s exit %d/%d  stdout %s/%s (%d bytes)  stderr %d/%d bytes  %s" % (
                name, ref[0], got[0], digest(ref[1]), digest(got[1]), len(got[1]), len(ref[2]), len(got[2]),
                "same" if same else "DIFFERENT"))
            if not same or ref[0] != 0:
                ok = False
                if got[2] != ref[2]:
                    print("  stderr without: %r\n  stderr with:    %r" % (ref[2][-400:], got[2][-400:]))
    print("OK" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
