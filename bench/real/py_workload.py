"""Real-program benchmark: a Python job of dicts, strings, json and re.

Deterministic; prints one checksum line.  Run as `python3 py_workload.py N`.
"""
import hashlib
import json
import random
import re
import sys


def main(n):
    rnd = random.Random(1234)
    words = ["".join(rnd.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 12)))
             for _ in range(5000)]
    h = hashlib.sha256()
    for rnd_no in range(n):
        # records as dicts, then a json round trip
        recs = []
        for i in range(6000):
            recs.append({"id": i, "name": rnd.choice(words), "tags": rnd.sample(words, 4),
                         "score": rnd.random(), "nested": {"a": [rnd.randint(0, 99) for _ in range(5)]}})
        text = json.dumps(recs, sort_keys=True)
        back = json.loads(text)
        # group and count
        groups = {}
        for r in back:
            groups.setdefault(r["name"][:2], []).append(r["id"])
        # text building and regex
        lines = [" ".join(r["tags"]) + " %d %.3f" % (r["id"], r["score"]) for r in back]
        doc = "\n".join(lines)
        pat = re.compile(r"\b([a-z]{3,5})\b ([a-z]+)")
        found = pat.findall(doc)
        swapped = pat.sub(r"\2 \1", doc)
        counts = {}
        for a, b in found:
            counts[a] = counts.get(a, 0) + 1
        top = sorted(counts.items(), key=lambda kv: (-kv[1], kv[0]))[:50]
        h.update(json.dumps(top).encode())
        h.update(str(sorted((k, len(v)) for k, v in groups.items())).encode())
        h.update(hashlib.md5(swapped.encode()).digest())
    print("py", h.hexdigest()[:16])


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 3)
