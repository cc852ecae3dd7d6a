#!/usr/bin/env python3
"""Run contract_driver report in a fresh process and read its reports as a
script would: malloc_stats on standard error in the C library's layout,
malloc_info on standard output as XML, both against mallinfo2's figures
taken at the same moment.
"""
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

failures = []


def check(cond, msg):
    if not cond:
        failures.append(msg)


def main():
    env = {k: v for k, v in os.environ.items() if k not in ("MALLOC_CONFIG", "MALLOC_DEBUG")}
    p = subprocess.run(sys.argv[1:] + ["report"], env=env, capture_output=True, text=True, timeout=600)
    check(p.returncode == 0, f"driver exit {p.returncode}")
    out, err = p.stdout, p.stderr
    check(out.endswith("0 failures\n"), "driver failures:\n" + out[out.rfind("</malloc>") + 10:])
    m = re.search(r"^mallinfo2 (.*)$", out, re.M)
    check(m is not None, "no mallinfo2 line")
    if not m:
        return
    mi = {k: int(v) for k, v in (f.split("=") for f in m.group(1).split())}

    # malloc_stats: the C library's lines, numbers right-aligned in ten
    # columns; one block per arena numbered from 0, then the totals.
    num = r" *(\d+)"
    arena_re = re.compile(rf"Arena (\d+):\nsystem bytes     ={num}\nin use bytes     ={num}\n")
    total_re = re.compile(
        rf"Total \(incl\. mmap\):\nsystem bytes     ={num}\nin use bytes     ={num}\n"
        rf"max mmap regions ={num}\nmax mmap bytes   ={num}\n$")
    arenas, pos = [], 0
    while True:
        a = arena_re.match(err, pos)
        if not a:
            break
        arenas.append(tuple(int(x) for x in a.groups()))
        pos = a.end()
    t = total_re.match(err, pos)
    check(t is not None, "malloc_stats layout:\n" + err)
    if not t:
        return
    for line in err.splitlines():
        if "=" in line:
            check(len(line.split("=")[1]) >= 11, f"not ten columns wide: {line!r}")
    check([a[0] for a in arenas] == list(range(len(arenas))), f"arena numbers {[a[0] for a in arenas]}")
    check(len(arenas) >= 4, f"{len(arenas)} arenas: the threads' are missing")
    tsys, tuse, regions, mbytes = (int(x) for x in t.groups())
    check(tsys == sum(a[1] for a in arenas) and tuse == sum(a[2] for a in arenas), "totals are not the arenas' sums")
    check(tsys == mi["arena"], f"system bytes {tsys}, mallinfo2 arena {mi['arena']}")
    check(tuse == mi["arena"] - mi["fordblks"] - mi["fsmblks"], f"in use bytes {tuse}, mallinfo2 {mi}")
    check(regions == 0 and mbytes == 0, "mapped regions reported")

    # malloc_info: XML with the C library's element names.
    xml = out[: out.find("</malloc>") + len("</malloc>")]
    root = ET.fromstring(xml)
    check(root.tag == "malloc" and root.get("version") == "1", "root element")
    heaps = root.findall("heap")
    check([int(h.get("nr")) for h in heaps] == [a[0] for a in arenas], "heaps are not the arenas")

    def totals(e):
        d = {}
        for x in e.findall("total"):
            d[x.get("type")] = (int(x.get("count")), int(x.get("size")))
        for x in e.findall("system"):
            d["system " + x.get("type")] = int(x.get("size"))
        for x in e.findall("aspace"):
            d["aspace " + x.get("type")] = int(x.get("size"))
        return d

    sums = {"fast": [0, 0], "rest": [0, 0], "system": 0}
    for h, a in zip(heaps, arenas):
        d = totals(h)
        for k in ("fast", "rest"):
            sums[k][0] += d[k][0]
            sums[k][1] += d[k][1]
        sums["system"] += d["system current"]
        check(d["system current"] == a[1], f"heap {a[0]}: system {d['system current']}, malloc_stats {a[1]}")
        check(d["system current"] - d["fast"][1] - d["rest"][1] == a[2], f"heap {a[0]}: in use differs")
        check(d["system max"] >= d["system current"], f"heap {a[0]}: max below current")
        sizes = h.find("sizes").findall("size")
        for s in sizes:
            lo, hi, tot, cnt = (int(s.get(k)) for k in ("from", "to", "total", "count"))
            check(cnt > 0 and lo * cnt <= tot <= hi * cnt, f"heap {a[0]}: size band {s.attrib}")
        check(sum(int(s.get("count")) for s in sizes) == d["fast"][0] + d["rest"][0], f"heap {a[0]}: band counts")
        check(sum(int(s.get("total")) for s in sizes) <= d["fast"][1] + d["rest"][1], f"heap {a[0]}: band bytes")
    d = totals(root)
    check(d["fast"] == tuple(sums["fast"]) and d["rest"] == tuple(sums["rest"]), "process totals are not the heaps'")
    check(d["mmap"] == (0, 0), "mmap total")
    check(d["system current"] == sums["system"] == mi["arena"], "system total is not mallinfo2's arena")
    check(d["fast"][1] == mi["fsmblks"], f"fast {d['fast']}, mallinfo2 fsmblks {mi['fsmblks']}")
    check(d["rest"][1] == mi["fordblks"], f"rest {d['rest']}, mallinfo2 fordblks {mi['fordblks']}")
    check(d["fast"][0] > 0 and d["rest"][0] > 0, "the workload left no free slots or no free blocks")


if __name__ == "__main__":
    main()
    for f in failures:
        print("FAIL:", f)
    sys.exit(1 if failures else 0)
