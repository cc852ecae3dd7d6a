#!/usr/bin/env python3
"""Heap maps from outside: the SVG the statistics helper writes.

    map_svg.py DRIVER HELPER LOCKED_LIB QXRUN BUILD_DIR

For a table of heap states, map_driver writes the heap walk and both
statistics records of one moment, and the helper draws that heap when the
driver exits.  The SVG must parse, its embedded totals must equal the
statistics records, its per-class counts the walk, and its cells (counted
per class) the cells recomputed here from the walk, the part of a free block
whose pages were given back drawn apart.  Then: the map on a
signal (locked library; refused with a message by the unlocked one) and
qxrun --map with a child process.
"""
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

driver, helper, locked, unlocked, qxrun, build = sys.argv[1:7]
SVG = "{http://www.w3.org/2000/svg}"
QX = "{urn:qxmalloc:heapmap}"
CLASSES = ["inuse", "hold", "free-small", "free-medium", "free-large", "given-back", "unmap", "gap"]
GIVEN, GAP = 5, 7
WALK_ARENA, WALK_INUSE, WALK_HOLD, WALK_FREE, WALK_UNMAP, WALK_GAP = range(6)
failures = 0
tmp = tempfile.mkdtemp(prefix="qxmap")


def check(cond, what):
    global failures
    if not cond:
        failures += 1
        print("FAIL:", what)


def env(**kv):
    e = {k: v for k, v in os.environ.items() if not k.startswith(("MALLOC_", "QXMALLOC_")) and k != "LD_PRELOAD"}
    e.update({k: v for k, v in kv.items() if v is not None})
    return e


def read_dump(path):
    recs = []
    for line in open(path):
        kind, arena, lst, size, slot, busy, free, inuse, held = map(int, line.split())
        recs.append(dict(kind=kind, arena=arena, list=lst, size=size, slot=slot, busy=busy, free=free,
                         inuse=inuse, held=held))
    return recs


def kind_class(r):
    k = r["kind"]
    if k == WALK_HOLD:
        return 1
    if k == WALK_FREE:
        return 2 if r["size"] < 1024 else 3 if r["size"] < 65536 else 4
    if k == WALK_UNMAP:
        return 6
    if k == WALK_GAP:
        return GAP
    return 0


def pieces(r):
    """The record's bytes as (class, bytes) in address order: a free block's
    pages given back (at offset slot, free bytes) are a class of their own."""
    k = kind_class(r)
    if r["kind"] != WALK_FREE or not r["free"]:
        return [(k, r["size"])]
    return [(k, r["slot"]), (GIVEN, r["free"]), (k, r["size"] - r["slot"] - r["free"])]


def class_bytes(recs, k):
    return sum(n for r in recs if r["kind"] != WALK_ARENA for c, n in pieces(r) if c == k)


def expected_cells(recs):
    """The cells of the map, recomputed from the walk: each arena's bytes
    in cells of a power of two (from 64) that spreads its obtained bytes
    over fewer than 4096 cells, each cell showing the class with the most
    bytes in it (the largest free band when a quarter of it is free), and
    a cell of its own for every gap."""
    cells = []
    cb = off = base = 0

    def cell(i):
        while len(cells) <= i:
            cells.append([0] * len(CLASSES))
        return cells[i]

    for r in recs:
        if r["kind"] == WALK_ARENA:
            cb = 64
            while cb < 1 << 62 and r["size"] // cb >= 4096:
                cb <<= 1
            base, off = len(cells), 0
            continue
        if kind_class(r) == GAP:
            c = base + (off + cb - 1) // cb
            cell(c)[GAP] += 1
            base, off = c + 1, 0
            continue
        for k, size in pieces(r):
            while size:
                take = min(cb - off % cb, size)
                cell(base + off // cb)[k] += take
                off += take
                size -= take
    counts = [0] * len(CLASSES)
    for c in cells:
        kinds = range(2, 6) if sum(c[2:6]) and 4 * sum(c[2:6]) >= sum(c[:GAP]) else range(len(CLASSES))
        counts[max(kinds, key=lambda k: (c[k], -k))] += 1
    return counts


def check_map(svg_path, recs, stats, what):
    try:
        root = ET.parse(svg_path).getroot()
    except (OSError, ET.ParseError) as e:
        check(False, f"{what}: map does not parse: {e}")
        return
    check(root.tag == SVG + "svg", f"{what}: root is {root.tag}")
    meta = root.find(SVG + "metadata/" + QX + "heapmap")
    tot = meta.find(QX + "totals").attrib
    m = stats["mallinfo"]
    q = stats["qmallinfo"]
    for i, f in enumerate(["arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
                           "fordblks"]):
        check(int(tot[f]) == m[i], f"{what}: totals {f} {tot[f]}, mallinfo {m[i]}")
    check(int(tot["holding"]) == q[1], f"{what}: holding {tot['holding']}, qmallinfo usmblks {q[1]}")
    check(int(tot["in_use"]) == q[1] + q[2], f"{what}: in_use {tot['in_use']}, qmallinfo {q[1] + q[2]}")
    check(int(tot["obtained"]) == q[0], f"{what}: obtained")
    for i, f in enumerate(["top", "decay", "realloc", "trim", "refused"]):
        check(int(tot["returned_" + f]) == stats["qretinfo"][i], f"{what}: returned_{f} {tot['returned_' + f]}")

    blocks = [r for r in recs if r["kind"] != WALK_ARENA]
    free = [r["size"] for r in blocks if r["kind"] == WALK_FREE]
    check(int(tot["free"]) == sum(free), f"{what}: free bytes")
    check(int(tot["largest_free"]) == max(free, default=0), f"{what}: largest free")
    frag = 1 - max(free) / sum(free) if free else 0.0
    given = sum(r["free"] for r in blocks if r["kind"] == WALK_FREE)
    check(int(tot["given_back"]) == given, f"{what}: given_back {tot['given_back']}, walk {given}")
    check(abs(float(tot["fragmentation"]) - frag) < 2e-6, f"{what}: fragmentation {tot['fragmentation']} {frag}")
    check(tot["clipped"] == "0", f"{what}: clipped")

    want_cells = expected_cells(recs)
    have = {c: 0 for c in CLASSES}
    for rect in root.find(SVG + "g[@id='cells']").iter(SVG + "rect"):
        have[rect.get("class")] += 1
    for k, name in enumerate(CLASSES):
        cls = meta.find(f"{QX}class[@name='{name}']").attrib
        mine = [r for r in blocks if any(c == k for c, _ in pieces(r))]
        check(int(cls["blocks"]) == len(mine), f"{what}: {name} blocks {cls['blocks']}, walk {len(mine)}")
        check(int(cls["bytes"]) == class_bytes(blocks, k), f"{what}: {name} bytes {cls['bytes']}")
        check(have[name] == want_cells[k] == int(cls["cells"]),
              f"{what}: {name} cells drawn {have[name]}, from the walk {want_cells[k]}, metadata {cls['cells']}")
    if what.startswith("trim"):
        # 8 MiB used, freed and trimmed: all but its first and last page
        # went back, and the map draws them.
        page = os.sysconf("SC_PAGE_SIZE")
        gb = meta.find(f"{QX}class[@name='given-back']").attrib
        check(int(gb["bytes"]) >= (8 << 20) - 2 * page and int(gb["cells"]) > 0, f"{what}: given back {gb}")
        check(int(tot["returned_trim"]) >= int(gb["bytes"]), f"{what}: returned_trim {tot['returned_trim']}")
    arenas = meta.findall(QX + "arena")
    check(len(arenas) == sum(r["kind"] == WALK_ARENA for r in recs) and arenas[0].get("name") == "main",
          f"{what}: arena records")


def run_state(state, config):
    what = f"{state} (MALLOC_CONFIG={config})"
    stem = os.path.join(tmp, f"{state}-{len(config)}")
    dump = stem + ".walk"
    p = subprocess.Popen([driver, state, dump], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         env=env(LD_PRELOAD=helper, MALLOC_CONFIG=config, QXMALLOC_MAP=stem + ".svg",
                                 QXMALLOC_STATS="0"))
    out, err = p.communicate(timeout=300)
    check(p.returncode == 0 and err == "", f"{what}: exit {p.returncode}, stderr {err[:300]!r}")
    stats = {}
    for line in out.splitlines():
        if line.startswith(("mallinfo", "qmallinfo", "qretinfo")):
            name, *vals = line.split()
            stats[name] = list(map(int, vals))
    # Every process without QXMALLOC_MAP_PID names its map with its pid.
    path = f"{stem}.{p.pid}.svg"
    check(os.path.exists(path), f"{what}: no map {path}")
    if os.path.exists(path):
        check_map(path, read_dump(dump), stats, what)


configs = [":qx_asizshft=4:qx_zeromalloc=1:qx_nqalist=17:qx_missthrash=1000",  # quick arenas as qxrun sets them
           ":qx_asizshft=4:qx_zeromalloc=1:qx_nqalist=0"]                       # quick arenas off
for state in ["fresh", "frees", "recycle", "addmem", "trim"]:
    for config in configs:
        run_state(state, config)

# The map on a signal: the locked library draws it from the helper's thread
# while the program waits, and the exit map follows.
p = subprocess.run([driver, "churn", os.path.join(tmp, "churn.walk")],
                   capture_output=True, text=True, timeout=300,
                   env=env(LD_PRELOAD=unlocked + ":" + helper, MALLOC_CONFIG=configs[0], QXMALLOC_STATS="0",
                           QXMALLOC_MAP_SIGNAL="USR2"))
check(p.returncode == 0 and p.stderr == "qxstats: QXMALLOC_MAP_SIGNAL needs the locked library "
      "(not libQXmalloc_st.so); no map on a signal\n", f"lock-free library refuses the signal map: {p.stderr!r}")

stem = os.path.join(tmp, "sig")
dump = stem + ".walk"
# The signal map's name carries the pid and a sequence number; the driver
# waits for a fixed name, so it runs under a tiny shell that execs it with
# its own pid known.
script = f'exec {driver} churn {dump} {stem}.$$.1.svg'
p = subprocess.run(["sh", "-c", script], capture_output=True, text=True, timeout=300,
                   env=env(LD_PRELOAD=locked + ":" + helper, MALLOC_CONFIG=configs[0], QXMALLOC_STATS="0",
                           QXMALLOC_MAP=stem + ".svg", QXMALLOC_MAP_SIGNAL="USR2"))
check(p.returncode == 0 and "signal map written" in p.stdout and p.stderr == "",
      f"signal map: exit {p.returncode} {p.stdout!r} {p.stderr!r}")
sig_maps = glob.glob(stem + ".*.1.svg")
check(len(sig_maps) == 1, f"signal maps {sig_maps}")
if sig_maps:
    stats = {}
    for line in p.stdout.splitlines():
        if line.startswith(("mallinfo", "qmallinfo", "qretinfo")):
            name, *vals = line.split()
            stats[name] = list(map(int, vals))
    check_map(sig_maps[0], read_dump(dump), stats, "signal map")
    pid = sig_maps[0].split(".")[-3]
    check(os.path.exists(f"{stem}.{pid}.svg"), "exit map after a signal map")

# A program that unblocks the signal still gets its map, not the default
# action: the helper's handler hands the signal to the map thread.
stem = os.path.join(tmp, "unblocked")
p = subprocess.run(["sh", "-c", f'exec {driver} churn {stem}.walk {stem}.$$.1.svg'], capture_output=True, text=True,
                   timeout=300, env=env(LD_PRELOAD=locked + ":" + helper, MALLOC_CONFIG=configs[0],
                                        QXMALLOC_STATS="0", QXMALLOC_MAP=stem + ".svg", QXMALLOC_MAP_SIGNAL="SIGUSR1",
                                        MAP_DRIVER_UNBLOCK="1"))
check(p.returncode == 0 and "signal map written" in p.stdout and len(glob.glob(stem + ".*.1.svg")) == 1,
      f"unblocked signal: exit {p.returncode} {p.stdout!r} {p.stderr!r}")

# qxrun --map: the program qxrun starts writes FILE, and no statistics are
# printed unless asked for; its children write FILE.<pid>.svg only with
# --children.  --map-peak draws the map at the highest resident memory
# (sampled, and redrawn at each eighth more).
python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else "python3"
spawn = "import subprocess; subprocess.run(['true'])"
# The peak is held for a moment: the sampler looks every 10 ms, and a busy
# machine may not run it while a fast allocator builds the list.
peaky = "import time\nx = [bytes(1000) for i in range(60000)]\ntime.sleep(0.2)\ndel x\ny = [0] * 10"
for opts, prog, want_children in ((["--map"], spawn, False), (["--children", "--map"], spawn, True),
                                  (["--map-peak"], peaky, False)):
    run = tempfile.mkdtemp(dir=tmp)
    out = os.path.join(run, "run.svg")
    p = subprocess.run([qxrun] + opts + [out, python, "-c", prog], capture_output=True, text=True, timeout=300,
                       env=env(QXMALLOC_BUILD=build))
    what = "qxrun " + " ".join(opts)
    check(p.returncode == 0 and p.stderr == "", f"{what}: exit {p.returncode} {p.stderr!r}")
    children = glob.glob(os.path.join(run, "run.*.svg"))
    check(os.path.exists(out) and (len(children) > 0) == want_children, f"{what} files: {os.listdir(run)}")
    for f in [out] + children:
        try:
            root = ET.parse(f).getroot()
        except (OSError, ET.ParseError) as e:
            check(False, f"{f}: {e}")
            continue
        # No text runs past the picture's right edge (12-pixel type, at most
        # 7 pixels a character).
        width = int(root.get("width"))
        for t in root.iter("{http://www.w3.org/2000/svg}text"):
            text = "".join(t.itertext())
            check(int(t.get("x")) + 7 * len(text) <= width or t.get("class") == "t", f"{f}: cut: {text!r}")
        title = "".join(next(root.iter("{http://www.w3.org/2000/svg}text")).itertext())
        check(("at the peak of resident memory" in title) == ("--map-peak" in opts), f"{what}: title {title!r}")
        if "--map-peak" in opts:
            tot = root.find(".//{urn:qxmalloc:heapmap}totals")
            check(tot is not None and int(tot.get("in_use")) > 0.8 * 60000 * 1000, f"{what}: not at the peak: {tot.attrib}")

if not failures:
    shutil.rmtree(tmp, ignore_errors=True)
print(f"{failures} failures")
sys.exit(failures != 0)
