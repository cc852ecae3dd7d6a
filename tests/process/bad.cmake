# Bad input, one fresh process per case: the outcome is the specified report
# or a clean failure, and the heap passes malloc_check afterwards ("OK").

# Sizes near 2^64 for every allocating call: null, kept blocks intact.
foreach(call malloc realloc realloc_small calloc recalloc memalign memalign_page malignoff reallocarray
        aligned_alloc posix_memalign valloc pvalloc)
  qx_process_case(bad_huge_${call} DRIVER bad_driver ARGS huge ${call} STDOUT_REGEX "^OK\n$" STDERR_TEXT "")
endforeach()
qx_process_case(bad_huge_malloc_debug DRIVER bad_driver ARGS huge malloc ENV MALLOC_DEBUG=1
  STDOUT_REGEX "^OK\n$" STDERR_TEXT "")
qx_process_case(bad_huge_realloc_noquick DRIVER bad_driver ARGS huge realloc_small ENV MALLOC_CONFIG=1:qx_nqalist=0
  STDOUT_REGEX "^OK\n$" STDERR_TEXT "")
qx_process_case(bad_overflow DRIVER bad_driver ARGS overflow STDOUT_REGEX "^OK\n$" STDERR_TEXT "")
qx_process_case(bad_align DRIVER bad_driver ARGS align STDOUT_REGEX "^OK\n$" STDERR_TEXT "")
qx_process_case(bad_align_grain16 DRIVER bad_driver ARGS align ENV MALLOC_CONFIG=2:qx_asizshft=4
  STDOUT_REGEX "^OK\n$" STDERR_TEXT "")

# Double free, realloc of a freed block and pointers the library never made,
# in each qx_abort_badfree mode: ignored, panic, warning once per address.
set(QX_BAD_ADDR "0x[0-9a-f]{16}")
set(QX_WARN "WARNING: QXmalloc : application attempting to free/realloc a")
set(QX_WFREED "${QX_WARN}an already free\\(\\)'d pointer \nBad address is - 0x[0-9a-f]{8} - QXmalloc id ")
set(QX_WFOREIGN "${QX_WARN} block not allocated by malloc \nBad address is - 0x[0-9a-f]{8} - QXmalloc id ")
foreach(s dfree drealloc)
  qx_process_case(bad_${s}_ignore DRIVER bad_driver ARGS ${s} ENV MALLOC_CONFIG=1:qx_abort_badfree=0
    STDOUT_REGEX "^OK\n$" STDERR_TEXT "")
endforeach()
qx_process_case(bad_dfree_warn DRIVER bad_driver ARGS dfree ENV MALLOC_CONFIG=1:qx_abort_badfree=2
  STDOUT_REGEX "^OK\n$" STDERR_REGEX "${QX_WFREED}0x1000ff00\n${QX_WFREED}0x1000ff00\n")
qx_process_case(bad_drealloc_warn DRIVER bad_driver ARGS drealloc ENV MALLOC_CONFIG=5:qx_abort_badfree=2
  STDOUT_REGEX "^OK\n$" STDERR_REGEX "${QX_WFREED}0x1000ff02\n${QX_WFREED}0x1000ff02\n")
qx_process_case(bad_dfree_abort DRIVER bad_driver ARGS dfree ENV MALLOC_CONFIG=1:qx_abort_badfree=1 SIGNAL SIGABRT
  STDERR_REGEX "ABORT: QXmalloc/libmalloc: free/realloc an already free\\(\\)'d pointer\n\\*\\*\\*\\* QXmalloc panic identifier 0x000000001000ff00\n\\*\\*\\*\\* Possible problem/corrupted addresses ${QX_BAD_ADDR} or ${QX_BAD_ADDR}\nDumping core\n")
qx_process_case(bad_drealloc_abort DRIVER bad_driver ARGS drealloc ENV MALLOC_CONFIG=2:qx_abort_badfree=1 SIGNAL SIGABRT
  STDERR_REGEX "ABORT: QXmalloc/libmalloc: free/realloc an already free\\(\\)'d pointer\n\\*\\*\\*\\* QXmalloc panic identifier 0x000000001000ff02\n\\*\\*\\*\\* Possible problem/corrupted addresses ${QX_BAD_ADDR} or ${QX_BAD_ADDR}\nDumping core\n")

# The same for quick slots and aligned blocks: a second free or a realloc of
# a freed one is the already-freed report in every mode, the debug mode
# included, and no block is handed out twice afterwards.  Each also with a
# thread alive (_owner: the thread that made the blocks makes the bad calls;
# _remote: another thread does), where the slots come from two holding
# blocks so that the freed one's is not first on its list.
set(QX_PANIC_FREED "ABORT: QXmalloc/libmalloc: free/realloc an already free\\(\\)'d pointer\n\\*\\*\\*\\* QXmalloc panic identifier 0x00000000")
set(QX_PANIC_TAIL "\n\\*\\*\\*\\* Possible problem/corrupted addresses ${QX_BAD_ADDR} or ${QX_BAD_ADDR}\nDumping core\n")
foreach(thr "" owner remote)
  set(t "")
  if(thr)
    set(t _${thr})
  endif()
  foreach(k quick align)
    foreach(s dfree drealloc)
      qx_process_case(bad_${s}_${k}_ignore${t} DRIVER bad_driver ARGS ${s}_${k} ${thr}
        ENV MALLOC_CONFIG=1:qx_abort_badfree=0 STDOUT_REGEX "^OK\n$" STDERR_TEXT "")
    endforeach()
    foreach(dbg "" MALLOC_DEBUG=1)
      set(sfx "")
      if(dbg)
        set(sfx _debug)
      endif()
      qx_process_case(bad_dfree_${k}_warn${sfx}${t} DRIVER bad_driver ARGS dfree_${k} ${thr}
        ENV MALLOC_CONFIG=1:qx_abort_badfree=2 ${dbg}
        STDOUT_REGEX "^OK\n$" STDERR_REGEX "${QX_WFREED}0x1000ff00\n${QX_WFREED}0x1000ff00\n")
      qx_process_case(bad_drealloc_${k}_warn${sfx}${t} DRIVER bad_driver ARGS drealloc_${k} ${thr}
        ENV MALLOC_CONFIG=1:qx_abort_badfree=2 ${dbg}
        STDOUT_REGEX "^OK\n$" STDERR_REGEX "${QX_WFREED}0x1000ff02\n${QX_WFREED}0x1000ff02\n")
    endforeach()
    qx_process_case(bad_dfree_${k}_abort${t} DRIVER bad_driver ARGS dfree_${k} ${thr}
      ENV MALLOC_CONFIG=1:qx_abort_badfree=1 SIGNAL SIGABRT STDERR_REGEX "${QX_PANIC_FREED}1000ff00${QX_PANIC_TAIL}")
    qx_process_case(bad_drealloc_${k}_abort${t} DRIVER bad_driver ARGS drealloc_${k} ${thr}
      ENV MALLOC_CONFIG=1:qx_abort_badfree=1 SIGNAL SIGABRT STDERR_REGEX "${QX_PANIC_FREED}1000ff02${QX_PANIC_TAIL}")
  endforeach()
endforeach()

# Pointers the library never made, each in every mode, alone and with a
# thread alive (_owner: the blocks' own thread makes the bad calls; _remote:
# another thread does), with the same reports either way.
#  - foreign: owner words the library can follow that designate a byte of
#    no block class, then ones designating a free block's class byte in
#    memory that is no list header or holding block: foreign-pointer and
#    already-freed reports.
#  - wild (debug mode): pointers whose owner word cannot be followed
#    (static, mapped, after an unmapped page, mid-block, off the word; a
#    sized free among them), tested before use: foreign-pointer reports, no
#    fault.
#    The same under the checking mode.
#  - ownerbyte (debug mode, the checking mode): a live block whose owner word
#    was damaged: the heap check's panic (the checking mode's whole-arena
#    check of the arena whose heap holds it).
#  - unmapped (the checking mode, alone and on a thread): a mid-block pointer
#    asked about again after recycle unmapped the block's pages: usable size
#    0, no fault (the pages the mode remembers mapped are asked again).
set(QX_PANIC_FOREIGN "ABORT: QXmalloc/libmalloc: free/realloc a block not allocated by malloc\n\\*\\*\\*\\* QXmalloc panic identifier 0x000000001000ff01${QX_PANIC_TAIL}")
foreach(thr "" owner remote)
  set(t "")
  if(thr)
    set(t _${thr})
  endif()
  qx_process_case(bad_foreign_ignore${t} DRIVER bad_driver ARGS foreign ${thr} ENV MALLOC_CONFIG=1:qx_abort_badfree=0
    STDOUT_REGEX "^OK\n$" STDERR_TEXT "")
  qx_process_case(bad_foreign_warn${t} DRIVER bad_driver ARGS foreign ${thr} ENV MALLOC_CONFIG=1:qx_abort_badfree=2
    STDOUT_REGEX "^OK\n$"
    STDERR_REGEX "(${QX_WFOREIGN}0x1000ff01\n){4}(${QX_WFOREIGN}0x1000ff03\n){3}(${QX_WFREED}0x1000ff00\n){2}${QX_WFREED}0x1000ff02\n")
  qx_process_case(bad_foreign_abort${t} DRIVER bad_driver ARGS foreign ${thr} ENV MALLOC_CONFIG=1:qx_abort_badfree=1
    SIGNAL SIGABRT STDERR_REGEX "${QX_PANIC_FOREIGN}")
  qx_process_case(bad_wild_ignore_debug${t} DRIVER bad_driver ARGS wild ${thr}
    ENV MALLOC_CONFIG=1:qx_abort_badfree=0 MALLOC_DEBUG=1 STDOUT_REGEX "^OK\n$" STDERR_TEXT "")
  qx_process_case(bad_wild_debug${t} DRIVER bad_driver ARGS wild ${thr} ENV MALLOC_CONFIG=1:qx_abort_badfree=2 MALLOC_DEBUG=1
    STDOUT_REGEX "^OK\n$" STDERR_REGEX "(${QX_WFOREIGN}0x1000ff01\n){7}(${QX_WFOREIGN}0x1000ff03\n){4}")
  qx_process_case(bad_wild_abort_debug${t} DRIVER bad_driver ARGS wild ${thr}
    ENV MALLOC_CONFIG=1:qx_abort_badfree=1 MALLOC_DEBUG=1 SIGNAL SIGABRT STDERR_REGEX "${QX_PANIC_FOREIGN}")
  # The checking mode tests pointers as debug mode does (the foreign
  # owner words designating a free block's class byte are no block: foreign
  # reports), and a bad free aborts unless MALLOC_CONFIG names the mode.
  qx_process_case(bad_foreign_check${t} DRIVER bad_driver ARGS foreign ${thr}
    ENV MALLOC_CONFIG=1:qx_abort_badfree=2 QXMALLOC_CHECK=1 STDOUT_REGEX "^OK\n$"
    STDERR_REGEX "(${QX_WFOREIGN}0x1000ff01\n){4}(${QX_WFOREIGN}0x1000ff03\n){3}(${QX_WFOREIGN}0x1000ff01\n){2}${QX_WFOREIGN}0x1000ff03\n")
  qx_process_case(bad_wild_check${t} DRIVER bad_driver ARGS wild ${thr} ENV MALLOC_CONFIG=1:qx_abort_badfree=2 QXMALLOC_CHECK=1
    STDOUT_REGEX "^OK\n$" STDERR_REGEX "(${QX_WFOREIGN}0x1000ff01\n){7}(${QX_WFOREIGN}0x1000ff03\n){4}")
  qx_process_case(bad_wild_abort_check${t} DRIVER bad_driver ARGS wild ${thr} ENV QXMALLOC_CHECK=1
    SIGNAL SIGABRT STDERR_REGEX "\\*\\*\\*\\* QXMALLOC_CHECK: free: pointer that is no block of the library ${QX_BAD_ADDR}\n${QX_PANIC_FOREIGN}")
  foreach(k ownerbyte ownerbyte_quick)
    qx_process_case(bad_${k}_debug${t} DRIVER bad_driver ARGS ${k} ${thr} ENV MALLOC_DEBUG=1 SIGNAL SIGABRT
      STDERR_REGEX "[^\n]*\n\\*\\*\\*\\* QXmalloc panic identifier 0x[0-9a-f]{16}${QX_PANIC_TAIL}")
    qx_process_case(bad_${k}_check${t} DRIVER bad_driver ARGS ${k} ${thr} ENV QXMALLOC_CHECK=1 SIGNAL SIGABRT
      STDERR_REGEX "\\*\\*\\*\\* QXMALLOC_CHECK: free: whole-arena check for the pointer that is no block ${QX_BAD_ADDR}\n[^\n]*\n\\*\\*\\*\\* QXmalloc panic identifier 0x[0-9a-f]{16}${QX_PANIC_TAIL}")
  endforeach()
endforeach()
foreach(t "" _owner)
  string(REPLACE "_" "" thr "${t}")
  qx_process_case(bad_unmapped_check${t} DRIVER bad_driver ARGS unmapped ${thr} ENV QXMALLOC_CHECK=1
    STDOUT_REGEX "^OK\n$" STDERR_TEXT "")
endforeach()
# The checking mode: a slot freed by a thread that does not own it, seen
# with a stale newest holding block (below the slot's) and its carving
# point: no report.
qx_process_case(bad_carve_check DRIVER bad_driver ARGS carve ENV QXMALLOC_CHECK=1 STDOUT_REGEX "^OK\n$" STDERR_TEXT "")

# recycle while munmap fails: nothing counted as given back, errno kept, the
# memory stays usable so the heap does not grow round after round.
qx_process_case(bad_munmapfail DRIVER bad_driver ARGS munmapfail STDOUT_REGEX "^OK\n$" STDERR_TEXT "")

# addmem with memory below the heap, inside it, misaligned, too short or
# wrapping: refused, the heap unchanged; good memory afterwards is used.
qx_process_case(bad_addmem DRIVER bad_driver ARGS addmem STDOUT_REGEX "^OK\n$" STDERR_TEXT "")
qx_process_case(bad_addmem_grain16 DRIVER bad_driver ARGS addmem ENV MALLOC_CONFIG=1:qx_asizshft=4
  STDOUT_REGEX "^OK\n$" STDERR_TEXT "")

# No memory at all when the first call comes: clean failures, no arena, and
# a working heap once the limit is lifted.
qx_process_case(bad_nomem_start DRIVER bad_driver ARGS nomem_start STDOUT_REGEX "^OK\n$" STDERR_TEXT "")

# MALLOC_CONFIG strings: garbage, negative and overflowing numbers, huge
# text.  Either the configuration loads or the fallback messages appear and
# configuration 1 runs; the workload and the heap check pass either way.
set(QX_FALLBACK "(ERROR : [^\n]*\n)*ERROR: QXmalloc/libmalloc configuration is seriously bad\n    You may have a bug or a bad MALLOC_CONFIG environment variable\n       Using standard QXmalloc configuration 1\n\tAny mallopt\\(\\) calls have been nullified\n\n")
string(REPEAT ":qx_maxsrch=7:qx_nothing=1:" 3000 QX_HUGE_CFG)
set(QX_CFG_CLEAN
  "garbage|#@!~ \t\\x7f"
  "1:qx_maxsrch="
  "1:qx_maxsrch"
  "1:"
  "2:qx_brkmult=0x:qx_maxsrch=0x"
  ":::qx_maxsrch=5:::"
  "1:qx_maxsrch=0000000000000000000000000000000000000000000000000000000000000001"
  "::::::"
  "-1"
  "99999999999999999999999"
  "2:qx_maxsrch=-1:qx_flsearh=-1:qx_missthrash=-1:qx_gcthresh=-1"
  "1:qx_maxsrch=0x7fffffff:qx_flsearh=0:qx_ntopromo=-1"
  "1:qx_maxsrch=99999999999999999999999"
  "5:qx_reallthrsh=-1:qx_zeromalloc=-1"
  "1:qx_maxslots=0:qx_minslots=0:qx_adjfactor=0"
  "1:qx_maxslots=-1:qx_minslots=-1:qx_adjfactor=-1"
  "1:qx_clronfree=300:qx_valclronfree=-1"
  "1:qx_debug_on=-5"
  "2:qx_minunmapsize=0:qx_minunmapsrch=-1"
  "1:qx_nunmaplists=0x10000000000"
  "1:qx_szunmapshift=70"
  "1:qx_minrmdr=0x7fffffffffffffff"
  "1:qx_qblkmult=0x4000000000000000"
  "1:qx_nszmult=0x4000000000000000"
  "1:qx_brkmult=0x4000000000000000"
  "1:qx_nqalist=0x7fffffffffffffff"
  "1:qx_nqalist=100000"
  "1:qx_asizshft=-1"
  "1:qx_asizshft=40"
  "${QX_HUGE_CFG}")
set(i 0)
foreach(cfg IN LISTS QX_CFG_CLEAN)
  math(EXPR i "${i} + 1")
  qx_process_case(bad_config_${i} DRIVER bad_driver ARGS work ENV "MALLOC_CONFIG=${cfg}"
    STDOUT_REGEX "^OK\n$" STDERR_REGEX "(${QX_FALLBACK})?")
endforeach()
# Values that fail verification: the fallback, whatever else the text holds.
foreach(cfg "1:qx_brkmult=0x1ffffffffffffffff" "1:qx_minrmdr=-1:qx_brkmult=-1" "3" "4:garbage"
        "1:qx_xf[0].qx_flindx=-7" "1:qx_nunmaplists=0")
  math(EXPR i "${i} + 1")
  qx_process_case(bad_config_${i} DRIVER bad_driver ARGS work ENV "MALLOC_CONFIG=${cfg}"
    STDOUT_REGEX "^OK\n$" STDERR_REGEX "${QX_FALLBACK}")
endforeach()

# _mallopt with every command from -1 to 300 and extreme values, before and
# after the arena exists.
set(i 0)
foreach(v 0 1 -1 3 8 4096 0xA5 0x80000000 0x100000008 0x7fffffffffffffff 0x8000000000000000)
  math(EXPR i "${i} + 1")
  qx_process_case(bad_mallopt_before_${i} DRIVER bad_driver ARGS mallopt before ${v}
    STDOUT_REGEX "^OK\n$" STDERR_REGEX "(${QX_FALLBACK})?")
  qx_process_case(bad_mallopt_after_${i} DRIVER bad_driver ARGS mallopt after ${v}
    STDOUT_REGEX "^OK\n$" STDERR_TEXT "")
endforeach()
