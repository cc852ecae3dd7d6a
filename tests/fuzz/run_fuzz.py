#!/usr/bin/env python3
"""Build the libFuzzer target with clang++ and run it for a bounded time.

    run_fuzz.py --src ROOT --out DIR [--seconds N] [--clang clang++]

The target is compiled from the library's sources with QX_NO_OVERRIDE (the
fuzzer keeps the C library's allocator) and -fsanitize=fuzzer,address.  When
clang++ cannot link a fuzzer and apt-get is at hand, libclang-rt-14-dev is
installed once; when it still cannot, the run is skipped (exit 77).  New
inputs go to DIR/corpus; the seed corpus in the source tree is only read.
The last line printed is "fuzz runs=R seconds=S crashes=0" on success.
"""
import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77


def can_link(clang):
    with tempfile.TemporaryDirectory() as d:
        src = os.path.join(d, "t.cpp")
        with open(src, "w") as f:
            f.write('extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long){return 0;}\n')
        r = subprocess.run([clang, "-fsanitize=fuzzer,address", src, "-o", os.path.join(d, "t")],
                           capture_output=True)
        return r.returncode == 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--src", required=True, help="repository root")
    ap.add_argument("--out", required=True, help="build directory for the fuzzer")
    ap.add_argument("--seconds", type=int, default=60)
    ap.add_argument("--clang", default="clang++")
    ap.add_argument("--jobs", type=int, default=1)
    ap.add_argument("--sources", default=None, help="';'-separated library sources (default: QX_SOURCES)")
    a = ap.parse_args()

    clang = shutil.which(a.clang)
    if not clang:
        print("fuzz skipped: no clang++")
        return SKIP
    if not can_link(clang):
        if shutil.which("apt-get") and os.geteuid() == 0:
            subprocess.run(["apt-get", "install", "-y", "-q", "libclang-rt-14-dev"], capture_output=True)
        if not can_link(clang):
            print("fuzz skipped: clang++ cannot link libFuzzer")
            return SKIP

    lib = os.path.join(a.src, "libQXmalloc")
    if a.sources:
        sources = [p for p in a.sources.split(";") if p.endswith(".cpp")]
    else:
        # The library's own list: set(QX_SOURCES ...) in libQXmalloc/CMakeLists.txt.
        text = open(os.path.join(lib, "CMakeLists.txt")).read()
        m = re.search(r"set\(QX_SOURCES(.*?)\)", text, re.S)
        sources = [p.replace("${CMAKE_CURRENT_SOURCE_DIR}", lib) for p in m.group(1).split()] if m else []
    target = os.path.join(a.src, "tests", "fuzz", "fuzz_arena.cpp")
    headers = glob.glob(os.path.join(lib, "qxmalloc", "*.h")) + glob.glob(os.path.join(lib, "include", "*.h"))
    os.makedirs(a.out, exist_ok=True)
    binary = os.path.join(a.out, "fuzz_arena")
    newest = max(os.path.getmtime(p) for p in sources + headers + [target])
    if not os.path.exists(binary) or os.path.getmtime(binary) < newest:
        cmd = [clang, "-std=c++20", "-fno-exceptions", "-fno-rtti", "-O1", "-g", "-DQX_NO_OVERRIDE",
               "-fsanitize=fuzzer,address", "-I", os.path.join(lib, "include"), "-I", os.path.join(lib, "qxmalloc"),
               "-Wno-unknown-attributes", "-Wno-ignored-attributes", target] + sources + ["-o", binary]
        r = subprocess.run(cmd, capture_output=True, text=True)
        if r.returncode != 0:
            print(r.stdout + r.stderr)
            print("fuzz build failed")
            return 1

    corpus = os.path.join(a.out, "corpus")
    os.makedirs(corpus, exist_ok=True)
    seeds = os.path.join(a.src, "tests", "fuzz", "corpus")
    artifacts = os.path.join(a.out, "artifacts") + os.sep
    os.makedirs(artifacts, exist_ok=True)
    cmd = [binary, corpus, seeds, f"-max_total_time={a.seconds}", "-max_len=4096", "-rss_limit_mb=4096",
           "-timeout=300", "-print_final_stats=1", f"-artifact_prefix={artifacts}"]
    if a.jobs > 1:
        cmd += [f"-jobs={a.jobs}", f"-workers={a.jobs}"]
    r = subprocess.run(cmd, capture_output=True, text=True)
    log = r.stdout + r.stderr
    runs = sum(int(m) for m in re.findall(r"stat::number_of_executed_units:\s*(\d+)", log))
    secs = max([int(m) for m in re.findall(r"Done \d+ runs in (\d+) second", log)] or [a.seconds])
    if r.returncode != 0:
        print(log[-6000:])
        print(f"fuzz runs={runs} seconds={secs} crashes=1 (artifacts in {artifacts})")
        return 1
    print(f"fuzz runs={runs} seconds={secs} crashes=0")
    return 0


if __name__ == "__main__":
    sys.exit(main())
