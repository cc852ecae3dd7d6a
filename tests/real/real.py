#!/usr/bin/env python3
"""Real programs on the library: same output, same exit status.

    real.py --lib LIB [--recycler SO] PROGRAM VARIANT WORKDIR

Generates the program's input (deterministic, from a fixed seed) in a fresh
WORKDIR, runs the program once on the C library's allocator and once with
the library preloaded in the named variant, and compares standard output
and exit status.  Each run gets a fresh copy of the inputs, so programs
that write into their directory (git) start from the same state.

Variants:
  default   a plain preload: no MALLOC_CONFIG, the library's host
            defaults
  row1      configuration 1 as the table writes it (8-byte grain, malloc(0)
            null), plus what the program needs to run at all: NEED_* below
  cfg2/cfg5 built-in configurations 2 and 5 (with the host defaults)
  debug     MALLOC_DEBUG=1, the heap check at every call, on a small input
  check     QXMALLOC_CHECK=1, the checking mode (guards, per-call checks,
            the whole-arena check every period), on the large input
  recycle   recycle() every few hundred frees (a preloaded helper), small
            unmap and garbage-collection thresholds
  linked    linked instead of preloaded: a program built here is linked
            with -lQXmalloc (its generator builds "<name>_linked"); an
            installed program runs from a copy of its binaries whose first
            NEEDED entry is libQXmalloc.so.22 (patchelf --add-needed), which
            is what linking with -lQXmalloc ahead of the C library gives
"""
import argparse
import os
import random
import shutil
import subprocess
import sys

# ----------------------------------------------------------------------------
# Input generators.  Each writes files into d; size is "large" or "small".
# ----------------------------------------------------------------------------

WORDS = ("alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi rho sigma "
         "tau upsilon phi chi psi omega heap block slot arena grain split merge free list chain page "
         "region tier quick holding carve promote recycle unmap verify config").split()


def scale(size, large, small):
    return large if size == "large" else small


def text(rng, nwords):
    out, line = [], []
    for i in range(nwords):
        w = rng.choice(WORDS)
        if rng.random() < 0.1:
            w = w.capitalize()
        if rng.random() < 0.05:
            w += str(rng.randrange(1000))
        line.append(w)
        if len(line) >= rng.randrange(6, 16):
            out.append(" ".join(line) + rng.choice([".", ",", ";", ""]))
            line = []
    out.append(" ".join(line))
    return "\n".join(out) + "\n"


def gen_python(d, size, rng):
    n = scale(size, 60000, 1500)
    with open(os.path.join(d, "work.py"), "w") as f:
        f.write(f'''
import json, re, random, collections
rng = random.Random(7)
N = {n}
words = {WORDS!r}
d = {{}}
for i in range(N):
    k = "".join(rng.choice(words) for _ in range(3)) + str(i % 977)
    d.setdefault(k, []).append(i)
    if i % 5 == 0:
        d.pop(rng.choice(words) * 2 + str(i % 977), None)
print(len(d), sum(len(v) for v in d.values()))
s = " ".join(rng.choice(words) for _ in range(N))
counts = collections.Counter(re.findall(r"\\b[a-z]+a\\b", s))
print(sorted(counts.items())[:10])
print(len(re.sub(r"(\\w+) (\\w+)", r"\\2-\\1", s)))
doc = [{{"id": i, "name": rng.choice(words), "tags": [rng.choice(words) for _ in range(i % 7)],
        "score": (i * 37) % 101 / 7}} for i in range(N // 4)]
text = json.dumps(doc, sort_keys=True)
back = json.loads(text)
print(len(text), back[-1]["id"], sum(x["score"] for x in back) // 1)
parts = []
for i in range(N // 2):
    parts.append(("%d:%s" % (i, words[i % len(words)])).upper())
    if len(parts) > 1000:
        parts = ["".join(parts)[-500:]]
print(parts[0][:40], len(parts))
print(sorted(set(w[::-1] for w in s.split()))[:5])
''')
    return ["python3", "-I", "work.py"]


def gen_perl(d, size, rng):
    with open(os.path.join(d, "in.txt"), "w") as f:
        f.write(text(rng, scale(size, 300000, 5000)))
    with open(os.path.join(d, "job.pl"), "w") as f:
        f.write(f"my $NH = {scale(size, 40000, 300)};\n")
        f.write(r'''
use strict; use warnings;
my (%freq, %pairs, @lines);
while (my $l = <STDIN>) {
    chomp $l;
    push @lines, $l;
    my @w = split /[\s.,;]+/, lc $l;
    $freq{$_}++ for @w;
    $pairs{"$w[$_] $w[$_+1]"}++ for 0 .. $#w - 1;
}
my @top = (sort { $freq{$b} <=> $freq{$a} || $a cmp $b } keys %freq)[0 .. 9];
print join(",", map { "$_=$freq{$_}" } @top), "\n";
print scalar(keys %pairs), "\n";
my $all = join "\n", @lines;
(my $sw = $all) =~ s/(\w+) (\w+)/$2 $1/g;
print length($sw), " ", ($sw =~ tr/a//), "\n";
my @sorted = sort { length($a) <=> length($b) || $a cmp $b } @lines;
print "$sorted[0]|$sorted[-1]\n";
my %h; $h{sprintf("%05d", $_ * 7919 % 100003)} = [1 .. ($_ % 9)] for 1 .. $NH;
delete $h{$_} for grep { $_ % 3 } keys %h;
print scalar(keys %h), "\n";
''')
    return ["sh", "-c", "exec perl job.pl < in.txt"]


def gen_gcc(d, size, rng):
    nfun = scale(size, 220, 6)
    lines = ["#include <stddef.h>", "struct rec { int a; long b; double c; char name[16]; };"]
    for i in range(nfun):
        k = rng.randrange(3, 9)
        lines.append(f"static int tab{i}[{k * 8}] = {{ {', '.join(str(rng.randrange(1000)) for _ in range(k * 8))} }};")
        lines.append(f"long f{i}(struct rec *r, int n, long acc) {{")
        lines.append(f"  for (int j = 0; j < n; j++) {{")
        lines.append(f"    switch ((j + {i}) % {k}) {{")
        for c in range(k):
            op = rng.choice(["+", "-", "^", "|"])
            lines.append(f"    case {c}: acc = acc {op} r[j].a * {rng.randrange(1, 99)} + tab{i}[j % {k * 8}]; "
                         f"r[j].c += acc * {rng.random():.3f}; break;")
        lines.append("    default: acc++;")
        lines.append("    }")
        lines.append(f"    if (acc > {rng.randrange(10**6)}) acc = acc / 3 + r[j].b;")
        lines.append("  }")
        if i:
            lines.append(f"  return acc + f{rng.randrange(i)}(r, n / 2, acc);")
        else:
            lines.append("  return acc;")
        lines.append("}")
    with open(os.path.join(d, "big.c"), "w") as f:
        f.write("\n".join(lines) + "\n")
    return ["gcc", "-O2", "-S", "-o", "-", "big.c"]


def gen_clangxx(d, size, rng):
    """tests/real/qx_aligned.cpp built by clang++; with QX_REAL_LINK_LIB
    (the library's file) also a copy linked with -lQXmalloc."""
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "qx_aligned.cpp")
    base = ["clang++", "-O2", "-std=c++17", src]
    subprocess.run(base + ["-o", os.path.join(d, "qx_aligned")], check=True)
    lib = os.environ.get("QX_REAL_LINK_LIB")
    if lib:
        libdir = os.path.dirname(lib)
        subprocess.run(base + ["-o", os.path.join(d, "qx_aligned_linked"), "-L" + libdir, "-lQXmalloc",
                               "-Wl,-rpath," + libdir], check=True)
    return ["./qx_aligned", str(scale(size, 200000, 3000))]


def gen_sqlite(d, size, rng):
    n = scale(size, 40000, 400)
    out = ["CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, grp INTEGER, val REAL, note TEXT);",
           "CREATE TABLE g(grp INTEGER PRIMARY KEY, label TEXT);", "BEGIN;"]
    for i in range(n):
        out.append(f"INSERT INTO t VALUES({i}, '{rng.choice(WORDS)}{i % 313}', {i % 97}, {rng.random() * 1000:.4f}, "
                   f"'{' '.join(rng.choice(WORDS) for _ in range(rng.randrange(1, 12)))}');")
    for g in range(97):
        out.append(f"INSERT INTO g VALUES({g}, 'group-{rng.choice(WORDS)}-{g}');")
    out += ["COMMIT;", "CREATE INDEX t_name ON t(name);", "CREATE INDEX t_grp ON t(grp, val);",
            "SELECT count(*), sum(length(note)), round(avg(val), 3) FROM t;",
            "SELECT g.label, count(*), round(sum(t.val), 2) FROM t JOIN g USING(grp) GROUP BY g.label ORDER BY 3 DESC LIMIT 12;",
            "SELECT name, group_concat(id, ',') FROM (SELECT name, id FROM t WHERE id % 50 = 0 ORDER BY id) GROUP BY name ORDER BY name LIMIT 20;",
            "UPDATE t SET note = note || ' ' || name WHERE grp % 3 = 0;",
            "DELETE FROM t WHERE id % 7 = 0;",
            "SELECT count(*), max(length(note)) FROM t;",
            "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000) "
            "SELECT sum(x), group_concat(substr(printf('%08d', x * x), 3, 4), '') IS NOT NULL FROM c;",
            "SELECT upper(name), count(*) FROM t GROUP BY upper(name) HAVING count(*) > 3 ORDER BY 2 DESC, 1 LIMIT 15;",
            "VACUUM;", "SELECT count(*) FROM t WHERE note LIKE '%heap%';"]
    with open(os.path.join(d, "script.sql"), "w") as f:
        f.write("\n".join(out) + "\n")
    return ["sh", "-c", "exec sqlite3 :memory: < script.sql"]


def gen_git(d, size, rng):
    nfiles, ncommits = scale(size, (80, 25), (6, 4))
    os.makedirs(os.path.join(d, "src"))
    for i in range(nfiles):
        with open(os.path.join(d, "src", f"file{i:03d}.txt"), "w") as f:
            f.write(text(rng, rng.randrange(200, 2000)))
    # Each commit rewrites a few files by a deterministic rule.
    script = r'''
set -e
export GIT_AUTHOR_NAME=dev GIT_AUTHOR_EMAIL=dev@example.invalid GIT_COMMITTER_NAME=dev
export GIT_COMMITTER_EMAIL=dev@example.invalid GIT_AUTHOR_DATE='2020-01-01T00:00:00Z' GIT_COMMITTER_DATE='2020-01-01T00:00:00Z'
export HOME="$PWD" GIT_CONFIG_NOSYSTEM=1
# Git never looks above this folder for a repository: should repo/ vanish
# under the script (a harness that times out and removes the folder), a
# commit must fail, not land in a checkout that contains the folder.
export GIT_CEILING_DIRECTORIES="$PWD"
G="git -c pack.threads=1 -c index.threads=1 -c core.preloadIndex=false -c checkout.workers=1 -c grep.threads=1 -c gc.auto=0 -c init.defaultBranch=main"
$G init -q repo
cp -r src repo/
cd repo
$G add .
$G commit -q -m initial
i=0
while [ $i -lt NCOMMITS ]; do
  for f in $(ls src | awk -v i=$i 'NR % 3 == i % 3'); do
    perl -i -ne "s/heap/heap$i/; print unless \$. == $((i % 9 + 1))" src/$f
    echo "line $i for $f" >> src/$f
  done
  $G add -A
  $G commit -q -m "change $i"
  i=$((i + 1))
done
$G log --stat --format='%H %s' | head -400
$G gc -q --aggressive
$G count-objects -v | awk '!/size/'
$G diff --stat HEAD~3 HEAD
$G grep -c heap1 HEAD -- src | head -20
$G blame -s src/file001.txt | tail -20
$G fsck --full --strict 2>&1
'''.replace("NCOMMITS", str(ncommits))
    with open(os.path.join(d, "job.sh"), "w") as f:
        f.write(script)
    return ["sh", "job.sh"]


def gen_lua(d, size, rng):
    n = scale(size, 120000, 2000)
    with open(os.path.join(d, "job.lua"), "w") as f:
        f.write(f'''
local words = {{ {", ".join('"%s"' % w for w in WORDS)} }}
local N = {n}
local t, s = {{}}, 12345
local function rnd(m) s = (s * 1103515245 + 12345) % 2147483648; return s % m end
for i = 1, N do
  local k = words[rnd(#words) + 1] .. (i % 1001)
  t[k] = (t[k] or 0) + i
  if i % 3 == 0 then t[words[rnd(#words) + 1] .. (i % 997)] = nil end
end
local keys = {{}}
for k in pairs(t) do keys[#keys + 1] = k end
table.sort(keys)
print(#keys, keys[1], keys[#keys])
local parts = {{}}
for i = 1, N // 4 do parts[#parts + 1] = string.format("%d:%s", i, words[i % #words + 1]) end
local big = table.concat(parts, ",")
print(#big, select(2, big:gsub("heap", "HEAP")))
local rev = big:gsub("(%w+):(%w+)", "%2=%1")
print(#rev, rev:sub(1, 60))
local objs = {{}}
for i = 1, N // 2 do objs[i] = {{ id = i, name = words[i % #words + 1], list = {{ i, i * 2, tostring(i) }} }} end
table.sort(objs, function(a, b) if a.name ~= b.name then return a.name < b.name end return a.id > b.id end)
print(objs[1].id, objs[#objs].id, collectgarbage("count") > 0)
''')
    return ["lua5.4", "job.lua"]


def gen_jq(d, size, rng):
    n = scale(size, 30000, 300)
    import json
    doc = [{"id": i, "name": rng.choice(WORDS), "grp": i % 37, "tags": [rng.choice(WORDS) for _ in range(i % 6)],
            "val": round(rng.random() * 1000, 3), "nested": {"a": [j for j in range(i % 5)], "s": rng.choice(WORDS) * 2}}
           for i in range(n)]
    with open(os.path.join(d, "in.json"), "w") as f:
        json.dump(doc, f)
    prog = ('([group_by(.grp)[] | {grp: .[0].grp, n: length, total: (map(.val) | add | floor), '
            'names: (map(.name) | unique | join(","))}] | sort_by(-.total) | .[:10]), '
            '(map(.tags[]) | group_by(.) | map({(.[0]): length}) | add), '
            '(map(select(.nested.a | length > 2) | .nested.s + (.id | tostring)) | length), '
            '([.[] | .name | ascii_upcase | explode | reverse | implode] | unique | length), '
            '(map(tostring) | join("") | length)')
    with open(os.path.join(d, "prog.jq"), "w") as f:
        f.write(prog)
    return ["jq", "-c", "-f", "prog.jq", "in.json"]


def gen_gawk(d, size, rng):
    n = scale(size, 150000, 2000)
    with open(os.path.join(d, "in.csv"), "w") as f:
        for i in range(n):
            f.write(f"{i},{rng.choice(WORDS)},{rng.randrange(100)},{rng.random() * 100:.3f},"
                    f"{' '.join(rng.choice(WORDS) for _ in range(rng.randrange(1, 8)))}\n")
    with open(os.path.join(d, "job.awk"), "w") as f:
        f.write(r'''
BEGIN { FS = "," }
{ cnt[$2]++; sum[$2] += $4; grp[$3] = grp[$3] " " $1
  n = split($5, w, " "); for (i = 1; i <= n; i++) words[w[i]]++
  key = sprintf("%s-%03d", $2, $3 % 17); combo[key] = combo[key] substr($5, 1, 3)
  if (NR % 4 == 0) delete combo[sprintf("%s-%03d", $2, (NR + 1) % 17)] }
END {
  m = asorti(cnt, names)
  for (i = 1; i <= m; i++) printf "%s %d %.2f\n", names[i], cnt[names[i]], sum[names[i]]
  total = 0; for (g in grp) total += length(grp[g]); print "grp", length(grp), total
  k = asort(words, vals); print "words", k, vals[1], vals[k]
  c = 0; for (x in combo) c += length(combo[x]); print "combo", length(combo), c
  s = ""; for (i = 1; i <= 20000; i++) s = s sprintf("%x", i); gsub(/a/, "AA", s); print length(s)
}
''')
    return ["gawk", "-f", "job.awk", "in.csv"]


def gen_xz(d, size, rng):
    with open(os.path.join(d, "data"), "w") as f:
        f.write(text(rng, scale(size, 600000, 20000)))
    return ["xz", "-T1", "-6", "-c", "data"]


def gen_clang_format(d, size, rng):
    n = scale(size, 400, 10)
    lines = ["#include <vector>", "#include <map>", "namespace gen {"]
    for i in range(n):
        lines.append(f"template<typename T> struct S{i} {{ std::vector<T> v; std::map<int,T> m; int f(int x){{ "
                     f"if(x>{rng.randrange(100)}){{return x*{rng.randrange(9)}+v.size();}} else {{ for(int j=0;j<x;j++)"
                     f"{{m[j]=T();}} return {rng.randrange(1000)}; }} }} }};")
        lines.append(f"int g{i}(int a,int b){{ switch(a){{case 1:return b; case 2: return a+b; default: "
                     f"return S{i}<long>().f(a^b)+{rng.randrange(50)};}} }}")
    lines.append("}")
    with open(os.path.join(d, "gen.cpp"), "w") as f:
        f.write("\n".join(lines) + "\n")
    return ["clang-format", "--style=LLVM", "gen.cpp"]


def gen_sed(d, size, rng):
    with open(os.path.join(d, "in.txt"), "w") as f:
        f.write(text(rng, scale(size, 300000, 5000)))
    script = r"s/\([a-z]*\)a \([a-z]*\)/\2 \1A/g; /heap/ { s/heap/HEAP/2; h }; /^$/d; $ { x; G }; y/xyz/XYZ/"
    return ["sed", "-e", script, "in.txt"]


def gen_grep(d, size, rng):
    with open(os.path.join(d, "in.txt"), "w") as f:
        f.write(text(rng, scale(size, 400000, 5000)))
    return ["sh", "-c", "grep -c -E '(heap|slot)[0-9]+' in.txt; grep -o -E '[A-Z][a-z]+ [a-z]+a\\b' in.txt | sort | "
            "uniq -c | sort -rn | head -20; grep -n -w -i -F -e arena -e block in.txt | tail -5"]


def gen_coreutils(d, size, rng):
    # Everyday tools no one tuned for, each with one thread (sort).
    n = scale(size, 40, 4)
    for i in range(n):
        with open(os.path.join(d, f"f{i:02d}.txt"), "w") as f:
            f.write(text(rng, rng.randrange(500, 5000)))
    script = r'''
set -e
cat f*.txt | tr -s ' .,;' '\n' | sort -S 4M --parallel=1 | uniq -c | sort -S 4M --parallel=1 -k1,1nr -k2 | head -15
diff f00.txt f01.txt | wc -l || true
cut -d' ' -f2-4 f*.txt | sort -S 4M --parallel=1 -u | wc -l
tar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -cf - f*.txt | gzip -n -6 | md5sum
find . -name 'f*.txt' -size +1k | sort | head -5
wc f*.txt | tail -1
paste f00.txt f01.txt | expand | fold -w 70 | md5sum
'''
    with open(os.path.join(d, "job.sh"), "w") as f:
        f.write(script)
    return ["sh", "job.sh"]


def gen_cmake(d, size, rng):
    n = scale(size, 6000, 200)
    words = " ".join(rng.choice(WORDS) for _ in range(n))
    with open(os.path.join(d, "job.cmake"), "w") as f:
        f.write(f'''
set(words {words})
set(acc "")
foreach(w IN LISTS words)
  string(TOUPPER "${{w}}" u)
  string(APPEND acc "${{u}}:")
  list(APPEND seen "${{w}}")
endforeach()
list(REMOVE_DUPLICATES seen)
list(SORT seen)
list(LENGTH seen nseen)
string(LENGTH "${{acc}}" nacc)
string(REGEX REPLACE "([A-Z]+)A:" "<\\\\1>" r "${{acc}}")
string(LENGTH "${{r}}" nr)
string(MD5 h "${{r}}")
message(STATUS "${{nseen}} ${{nacc}} ${{nr}} ${{h}}")
foreach(i RANGE {n // 10})
  math(EXPR k "(${{i}} * 7919) % 1009")
  set(map_${{k}} "${{map_${{k}}}}${{i}},")
endforeach()
set(total 0)
foreach(k RANGE 1008)
  string(LENGTH "${{map_${{k}}}}" len)
  math(EXPR total "${{total}} + ${{len}}")
endforeach()
message(STATUS "map ${{total}}")
string(JSON j SET "{{}}" "words" "\\"${{nseen}}\\"")
message(STATUS "${{j}}")
''')
    return ["cmake", "-P", "job.cmake"]


def gen_bash(d, size, rng):
    n = scale(size, 20000, 300)
    with open(os.path.join(d, "words.txt"), "w") as f:
        f.write(text(rng, n))
    script = r'''
declare -A freq
declare -a lines
while read -r line; do
  lines+=("$line")
  for w in $line; do w=${w%[.,;]}; freq[$w]=$(( ${freq[$w]:-0} + 1 )); done
done < words.txt
echo "${#lines[@]} ${#freq[@]}"
for k in $(printf '%s\n' "${!freq[@]}" | LC_ALL=C sort | head -12); do printf '%s=%d ' "$k" "${freq[$k]}"; done; echo
s=""
for ((i = 0; i < ${#lines[@]}; i += 3)); do s+="${lines[i]//heap/HEAP}|"; done
echo "${#s} ${s:100:60}"
t=${s//[aeiou]/}
echo "${#t}"
IFS='|' read -r -a parts <<< "$s"
echo "${#parts[@]} ${parts[-1]:0:30}"
'''
    with open(os.path.join(d, "job.sh"), "w") as f:
        f.write(script)
    return ["bash", "job.sh"]


# The installed binaries a program's command runs, for the linked variant.
LINKED_BINS = {
    "python": ("python3",), "perl": ("perl",), "gcc": ("gcc",), "sqlite": ("sqlite3",), "git": ("git", "perl"),
    "lua": ("lua5.4",), "jq": ("jq",), "gawk": ("gawk",), "xz": ("xz",), "clang-format": ("clang-format",),
    "sed": ("sed",), "grep": ("grep", "sort"), "cmake": ("cmake",), "bash": ("bash",),
    "coreutils": ("cat", "tr", "sort", "uniq", "head", "diff", "wc", "cut", "tar", "gzip", "md5sum", "find",
                  "paste", "expand", "fold"),
}


def linked_tree(d, program):
    """A folder d/bin of patched copies of the program's binaries, with
    d/lib, d/share and d/libexec pointing at /usr's, so that programs that
    find their files relative to their own path (cmake, python) still do."""
    patchelf = shutil.which("patchelf")
    if not patchelf:
        raise SystemExit("FAIL: patchelf is not installed (tests/real/setup.sh installs it)")
    os.makedirs(os.path.join(d, "bin"))
    for sub in ("lib", "share", "libexec", "lib64"):
        if os.path.isdir("/usr/" + sub):
            os.symlink("/usr/" + sub, os.path.join(d, sub))
    for b in LINKED_BINS[program]:
        src = shutil.which(b, path="/usr/bin:/bin")
        dst = os.path.join(d, "bin", b)
        shutil.copy2(os.path.realpath(src), dst)
        subprocess.run([patchelf, "--add-needed", "libQXmalloc.so.22", dst], check=True)
    return os.path.join(d, "bin")


# What a program needs from the configuration to run at all:
#  - clang-built programs need 16-byte alignment (they die with SIGSEGV at
#    start-up on an 8-byte grain);
#  - programs on the gnulib regex and xmalloc (GNU sed and grep) take a null
#    from malloc(0) for exhausted memory.
NEED_GRAIN16 = "qx_asizshft=4"
NEED_ZEROMALLOC = "qx_zeromalloc=1"

# name: (input generator, configuration items the program needs)
PROGRAMS = {
    "python": (gen_python, ()),
    "perl": (gen_perl, ()),
    "gcc": (gen_gcc, ()),
    "clangxx": (gen_clangxx, (NEED_GRAIN16,)),
    "sqlite": (gen_sqlite, ()),
    "git": (gen_git, ()),
    "lua": (gen_lua, ()),
    "jq": (gen_jq, ()),
    "gawk": (gen_gawk, ()),
    "xz": (gen_xz, ()),
    "clang-format": (gen_clang_format, (NEED_GRAIN16,)),
    "sed": (gen_sed, (NEED_ZEROMALLOC,)),
    "grep": (gen_grep, (NEED_ZEROMALLOC,)),
    "coreutils": (gen_coreutils, ()),
    "cmake": (gen_cmake, ()),
    "bash": (gen_bash, ()),
}
VARIANTS = ("default", "row1", "cfg2", "cfg5", "debug", "check", "recycle", "linked")

# Configuration 1 as written: the host defaults' keys set back.
ROW1_ITEMS = ("qx_asizshft=3", "qx_zeromalloc=0")
RECYCLE_ITEMS = ("qx_minunmapsize=4096", "qx_gcthresh=8192", "qx_maxsrch=4")


def variant_env(variant, needs, recycler):
    """(environment additions, extra preload, input size) of a variant."""
    def cfg(row, items=()):
        return {"MALLOC_CONFIG": ":".join((row,) + tuple(items))}
    if variant == "default":
        return {}, None, "large"
    if variant == "row1":
        return cfg("1", ROW1_ITEMS + tuple(needs)), None, "large"
    if variant == "cfg2":
        return cfg("2"), None, "large"
    if variant == "cfg5":
        return cfg("5"), None, "large"
    if variant == "debug":
        return {"MALLOC_DEBUG": "1"}, None, "small"
    if variant == "check":
        return {"QXMALLOC_CHECK": "1"}, None, "large"
    if variant == "recycle":
        return cfg("1", RECYCLE_ITEMS), recycler, "large"
    if variant == "linked":
        return {}, None, "large"
    raise SystemExit(f"unknown variant {variant}")


def base_env(d):
    env = {k: v for k, v in os.environ.items()
           if k not in ("MALLOC_CONFIG", "MALLOC_DEBUG", "QXMALLOC_CHECK", "LD_PRELOAD", "QXMALLOC_STATS",
                        "QXMALLOC_STATS_PID")
           and not k.startswith(("PYTHON", "GIT_", "LC_", "PYENV"))}
    env.update(LANG="C", LC_ALL="C", TZ="UTC", HOME=d, PYTHONHASHSEED="0", PYTHONDONTWRITEBYTECODE="1")
    # The distribution's interpreters, not wrappers around them.
    env["PATH"] = "/usr/bin:/bin:" + env.get("PATH", "")
    return env


def run(cmd, cwd, env, timeout):
    p = subprocess.run(cmd, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    return p.returncode, p.stdout, p.stderr


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lib", required=True)
    ap.add_argument("--recycler", default=None)
    ap.add_argument("--timeout", type=float, default=600)
    ap.add_argument("program", choices=sorted(PROGRAMS))
    ap.add_argument("variant", choices=VARIANTS)
    ap.add_argument("workdir")
    a = ap.parse_args()

    lib = os.path.abspath(a.lib)
    helper_so = os.path.abspath(a.recycler) if a.recycler else None
    for so in (lib, helper_so):
        if so and not os.path.isfile(so):
            raise SystemExit(f"FAIL: {so} not built")
    gen, needs = PROGRAMS[a.program]
    extra, helper, size = variant_env(a.variant, needs, helper_so)
    shutil.rmtree(a.workdir, ignore_errors=True)
    inputs = os.path.join(a.workdir, "inputs")
    os.makedirs(inputs)
    if a.variant == "linked":
        os.environ["QX_REAL_LINK_LIB"] = lib
    cmd = gen(inputs, size, random.Random(1234))
    linked_bin = None
    if a.variant == "linked" and not os.path.exists(os.path.join(inputs, cmd[0] + "_linked")):
        if a.program not in LINKED_BINS:
            raise SystemExit(f"FAIL: {a.program} has no linked build")
        linked_bin = linked_tree(os.path.join(a.workdir, "linked"), a.program)

    results = []
    for name, with_lib in (("reference", False), ("library", True)):
        d = os.path.join(a.workdir, name)
        shutil.copytree(inputs, d)
        env = base_env(d)
        run_cmd = cmd
        if with_lib and linked_bin:
            env["PATH"] = linked_bin + ":" + env["PATH"]
            env["LD_LIBRARY_PATH"] = os.path.dirname(lib)
        elif with_lib and a.variant == "linked":
            run_cmd = [cmd[0] + "_linked"] + cmd[1:]
        elif with_lib:
            env.update(extra)
            env["LD_PRELOAD"] = ":".join(x for x in (helper, lib) if x)
        results.append(run(run_cmd, d, env, a.timeout))

    (rc0, out0, err0), (rc1, out1, err1) = results
    if b"cannot be preloaded" in err1:
        print(f"FAIL: the library was not loaded: {err1[:300]!r}")
        sys.exit(1)
    ok = rc0 == rc1 and out0 == out1
    if rc0 != 0:
        # The workload itself is broken: nothing would be compared.
        print(f"FAIL: {a.program} [{a.variant}] exits {rc0} without the library:")
        print(err0[-2000:].decode(errors="replace"))
        sys.exit(1)
    if not ok:
        print(f"FAIL: {a.program} [{a.variant}] differs: exit {rc0} without the library, {rc1} with it;"
              f" stdout {len(out0)} vs {len(out1)} bytes{' (same)' if out0 == out1 else ''}")
        for (tag, o) in (("reference", out0), ("library", out1)):
            open(os.path.join(a.workdir, tag + ".out"), "wb").write(o)
        print("--- stderr with the library (last 3000 bytes):")
        print(err1[-3000:].decode(errors="replace"))
        print("--- stderr without (last 1000 bytes):")
        print(err0[-1000:].decode(errors="replace"))
        sys.exit(1)
    print(f"ok: {a.program} [{a.variant}] exit {rc1}, {len(out1)} bytes of identical output")
    shutil.rmtree(a.workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
