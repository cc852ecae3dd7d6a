#!/bin/sh
# bench/run.sh [--quick] [--only micro,icount,work,real,threads] [--allocs QX,jemalloc,...]
#
# Builds the library and the benchmark programs (build/bench, or $QXB_BUILD),
# installs the peer allocators and tools when they are missing (Debian
# packages), runs every benchmark against every allocator, and writes
# bench/REPORT.md and bench/bench_chart.png with the heap map of the
# worst-RSS workload (bench/heapmap.py: bench/heapmap.svg and .png), then runs the threads section
# (the default locked build beside the unlocked one and the peers with 1 to 8
# threads and the threaded programs, bench/threads.py) into bench/THREADS.md,
# and random replacement beside the peers (bench/rrep.py) into bench/RREP.md.  A full run takes ~26
# minutes on a shared machine, --quick about 6.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${QXB_BUILD:-$ROOT/build/bench}
OUT=${QXB_OUT:-$ROOT/build/bench-results}

need=""
for pkg in libjemalloc2 libtcmalloc-minimal4 libmimalloc2.0 libbenchmark-dev valgrind gnuplot-nox librsvg2-bin sqlite3 gcc g++ cmake; do
    dpkg-query -W -f '${Status}' "$pkg" 2>/dev/null | grep -q "ok installed" || need="$need $pkg"
done
if [ -n "$need" ]; then
    SUDO=""
    [ "$(id -u)" = 0 ] || SUDO=sudo
    echo "bench: installing$need" >&2
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $need >&2
fi

cmake --preset release -B "$BUILD" >/dev/null
cmake --build "$BUILD" -j"$(( $(nproc) < 8 ? $(nproc) : 8 ))" --target QXmalloc QXmalloc_st qxstats qxb_micro qxb_icount qxb_work qxb_freelist qxb_run threads_bench qxb_tkernels qxb_rrep >/dev/null

# --only chooses the sections; "threads" is run here, the rest by bench.py.
threads=1 others=1 quick="" prev=""
for a in "$@"; do
    [ "$a" = --quick ] && quick=--quick
    if [ "$prev" = --only ]; then
        case ",$a," in *,threads,*) ;; *) threads=0 ;; esac
        [ "$a" = threads ] && others=0
    fi
    prev=$a
done

if [ "$others" = 1 ]; then
    results=$(/usr/bin/python3 "$ROOT/bench/bench.py" --build "$BUILD" --out "$OUT" "$@")
    /usr/bin/python3 "$ROOT/bench/report.py" "$results" --md "$ROOT/bench/REPORT.md" --png "$ROOT/bench/bench_chart.png"
    # the heap map of the workload with the worst peak RSS against glibc's
    case " $* " in *" --only "*) case " $* " in *work*) map=1 ;; *) map=0 ;; esac ;; *) map=1 ;; esac
    [ "$map" = 0 ] || /usr/bin/python3 "$ROOT/bench/heapmap.py" "$BUILD" "$ROOT/bench/REPORT.md" --results "$results" \
        --scale "$([ -n "$quick" ] && echo 1 || echo 2)" >/dev/null
fi
if [ "$threads" = 1 ]; then
    /usr/bin/python3 "$ROOT/bench/threads.py" "$BUILD" "$ROOT/bench/THREADS.md" $quick
    # random replacement beside the peers
    /usr/bin/python3 "$ROOT/bench/rrep.py" "$BUILD" "$ROOT/bench/RREP.md" \
        $([ -n "$quick" ] && echo "--rounds 3 --msteps 5") >/dev/null
fi
