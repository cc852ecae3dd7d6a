# The short stress runs of CI.  Each line is one configuration or one edge
# of the tuning space; SEED and OPS reproduce a run by hand:
#   MALLOC_CONFIG=... build/<dir>/tests/stress/stress_driver SEED OPS ARGS...
qx_stress_case(config1 SEED 11 OPS 100000 ARGS mallopt)
qx_stress_case(config2 SEED 12 OPS 100000 ARGS mallopt ENV MALLOC_CONFIG=2)
qx_stress_case(config5 SEED 15 OPS 100000 ARGS mallopt ENV MALLOC_CONFIG=5)
qx_stress_case(config1_check SEED 21 OPS 20000 ARGS check mallopt maxlive=300)
qx_stress_case(config2_check SEED 22 OPS 20000 ARGS check mallopt maxlive=300 ENV MALLOC_CONFIG=2)
qx_stress_case(config5_check SEED 25 OPS 20000 ARGS check mallopt maxlive=300 ENV MALLOC_CONFIG=5)
qx_stress_case(debug_env SEED 26 OPS 10000 ARGS maxlive=200 ENV MALLOC_DEBUG=1)
qx_stress_case(maxsrch1 SEED 31 OPS 80000 ENV MALLOC_CONFIG=1:qx_maxsrch=1)
qx_stress_case(gcthresh0 SEED 32 OPS 80000 ENV MALLOC_CONFIG=1:qx_gcthresh=0)
qx_stress_case(missthrash0 SEED 33 OPS 80000 ENV MALLOC_CONFIG=1:qx_missthrash=0)
qx_stress_case(flsearh1 SEED 34 OPS 80000 ENV MALLOC_CONFIG=1:qx_flsearh=1)
qx_stress_case(ntopromo0 SEED 35 OPS 80000 ENV MALLOC_CONFIG=1:qx_ntopromo=0)
qx_stress_case(brkmult8192 SEED 36 OPS 80000 ENV MALLOC_CONFIG=1:qx_brkmult=8192)
qx_stress_case(brkmult4096 SEED 37 OPS 80000 ENV MALLOC_CONFIG=2:qx_brkmult=4096)
qx_stress_case(edges_check SEED 38 OPS 20000 ARGS check maxlive=300
  ENV MALLOC_CONFIG=1:qx_maxsrch=1:qx_gcthresh=0:qx_missthrash=0:qx_flsearh=1:qx_ntopromo=0:qx_brkmult=4096)
qx_stress_case(noquick SEED 41 OPS 80000 ARGS noquick mallopt)
qx_stress_case(noquick_check SEED 42 OPS 20000 ARGS noquick check maxlive=300)
qx_stress_case(grain16 SEED 43 OPS 80000 ARGS grain=16 mallopt ENV MALLOC_CONFIG=5)
qx_stress_case(grain16_check SEED 44 OPS 20000 ARGS grain=16 check maxlive=300)
qx_stress_case(addmem SEED 51 OPS 80000 ARGS addmem)
qx_stress_case(addmem_check SEED 52 OPS 20000 ARGS addmem check maxlive=300 ENV MALLOC_CONFIG=5)
# A large minimum remainder: regions shorter than twice it sit on list 0.
qx_stress_case(minrmdr4096_check SEED 66 OPS 20000 ARGS check maxlive=300 ENV MALLOC_CONFIG=1:qx_minrmdr=4096)
# Faults: allocation refused by RLIMIT_DATA, no zero device, failing munmap.
qx_stress_case(rlimit SEED 61 OPS 100000 ARGS rlimit=67108864)
qx_stress_case(rlimit_check SEED 62 OPS 10000 ARGS rlimit=16777216 check maxlive=300)
qx_stress_case(nozero SEED 63 OPS 100000 ARGS nozero)
qx_stress_case(munmapfail SEED 64 OPS 100000 ARGS munmapfail=50)
qx_stress_case(munmapfail_check SEED 65 OPS 10000 ARGS munmapfail=100 nozero check maxlive=300)
# Refused madvise: the pages the heap gives back stay resident and usable.
qx_stress_case(madvisefail SEED 67 OPS 100000 ARGS madvisefail=50)
qx_stress_case(madvisefail_check SEED 68 OPS 10000 ARGS madvisefail=100 check maxlive=300)
# Blocks of 2 GiB and more: allocate, free, recycle, reuse, check.
qx_stress_case(big2g OPS 0 ARGS big)
