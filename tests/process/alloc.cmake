# Bad frees and bad reallocs in the three qx_abort_badfree modes, the first
# calls of a process, and a random allocation sequence under several
# configurations with every block's contents checked.
set(ALLOC_FREED_TEXT "an already free()'d pointer")
set(ALLOC_FOREIGN_TEXT " block not allocated by malloc")
set(ALLOC_WARN "WARNING: QXmalloc : application attempting to free/realloc a")
set(ALLOC_BADFREE_TEXT
  "${ALLOC_WARN}${ALLOC_FREED_TEXT} \\nBad address is - 0xabcd0010 - QXmalloc id 0x1000ff00\\n"
  "${ALLOC_WARN}${ALLOC_FOREIGN_TEXT} \\nBad address is - 0xabcd0040 - QXmalloc id 0x1000ff01\\n"
  "${ALLOC_WARN}${ALLOC_FREED_TEXT} \\nBad address is - 0xabcd0010 - QXmalloc id 0x1000ff02\\n"
  "${ALLOC_WARN}${ALLOC_FOREIGN_TEXT} \\nBad address is - 0xabcd0040 - QXmalloc id 0x1000ff03\\n")
string(REPLACE ";" "" ALLOC_BADFREE_TEXT "${ALLOC_BADFREE_TEXT}")

qx_process_case(alloc.badfree.silent DRIVER alloc_driver ARGS badfree ENV MALLOC_CONFIG=1 STDERR_TEXT "")
qx_process_case(alloc.badfree.warn DRIVER alloc_driver ARGS badfree
  ENV MALLOC_CONFIG=1:qx_abort_badfree=2 STDERR_TEXT "${ALLOC_BADFREE_TEXT}")
qx_process_case(alloc.badfree.warn_any_nonzero DRIVER alloc_driver ARGS badfree
  ENV MALLOC_CONFIG=2:qx_abort_badfree=0x100 STDERR_TEXT "${ALLOC_BADFREE_TEXT}")
qx_process_case(alloc.badfree.warn_in_order DRIVER alloc_driver ARGS badfree_buffered
  ENV MALLOC_CONFIG=1:qx_abort_badfree=2 STDERR_TEXT "before\n${ALLOC_BADFREE_TEXT}after\n")
# A real double free: one warning per address, errno kept, realloc silent
# on the address already reported.
qx_process_case(alloc.badfree.double_free DRIVER alloc_driver ARGS double_free
  ENV MALLOC_CONFIG=1:qx_abort_badfree=2
  STDOUT_REGEX "^([0-9a-f]{8}) ([0-9a-f]{8})\n$"
  STDERR_REGEX "${ALLOC_WARN}an already free\\(\\)'d pointer \nBad address is - 0x[0-9a-f]{8} - QXmalloc id 0x1000ff00\n${ALLOC_WARN}an already free\\(\\)'d pointer \nBad address is - 0x[0-9a-f]{8} - QXmalloc id 0x1000ff00\n")
qx_process_case(alloc.badfree.double_free_silent DRIVER alloc_driver ARGS double_free ENV MALLOC_CONFIG=1
  STDERR_TEXT "")
# The host defaults (no row named by number) report a bad free unless
# MALLOC_CONFIG names a mode: a warning once per address, with the whole
# address; with MALLOC_DEBUG on, the panic.  A row named by number keeps
# its mode (0) in debug mode too.
set(ALLOC_HOSTWARN "p=(0x[0-9a-f]+)
${ALLOC_WARN}an already free\\(\\)'d pointer 
Bad address is - \\1 - QXmalloc id 0x1000ff00
")
foreach(thr "" thread)
  set(tag "")
  if(thr)
    set(tag _${thr})
  endif()
  qx_process_case(alloc.badfree.host_warn${tag} DRIVER alloc_driver ARGS host_double ${thr}
    STDOUT_REGEX "^survived
$" STDERR_REGEX "${ALLOC_HOSTWARN}")
  qx_process_case(alloc.badfree.host_debug_abort${tag} DRIVER alloc_driver ARGS host_double ${thr} ENV MALLOC_DEBUG=1
    SIGNAL SIGABRT
    STDERR_REGEX "p=(0x[0-9a-f]+)
ABORT: QXmalloc/libmalloc: free/realloc an already free\\(\\)'d pointer
\\*\\*\\*\\* QXmalloc panic identifier 0x000000001000ff00
.*Dumping core
")
endforeach()
qx_process_case(alloc.badfree.host_debug0_warn DRIVER alloc_driver ARGS host_double ENV MALLOC_DEBUG=0
  STDOUT_REGEX "^survived
$" STDERR_REGEX "${ALLOC_HOSTWARN}")
qx_process_case(alloc.badfree.host_debug_named DRIVER alloc_driver ARGS host_double
  ENV MALLOC_DEBUG=1 MALLOC_CONFIG=:qx_abort_badfree=2 STDOUT_REGEX "^survived
$" STDERR_REGEX "${ALLOC_HOSTWARN}")
qx_process_case(alloc.badfree.row_debug_silent DRIVER alloc_driver ARGS host_double ENV MALLOC_DEBUG=1 MALLOC_CONFIG=1
  STDOUT_REGEX "^survived
$" STDERR_REGEX "p=0x[0-9a-f]+
")

set(ALLOC_PANIC_TAIL "\\nDumping core\n")
qx_process_case(alloc.badfree.abort DRIVER alloc_driver ARGS abort_freed
  ENV MALLOC_CONFIG=1:qx_abort_badfree=1 SIGNAL SIGABRT
  STDERR_REGEX "ABORT: QXmalloc/libmalloc: free/realloc an already free\\(\\)'d pointer\n\\*\\*\\*\\* QXmalloc panic identifier 0x000000001000ff00\n\\*\\*\\*\\* Possible problem/corrupted addresses 0x00006000abcd0010 or 0x[0-9a-f]{16}${ALLOC_PANIC_TAIL}")
qx_process_case(alloc.badfree.abort_dumpcore DRIVER alloc_driver ARGS abort_freed dumpcore
  ENV MALLOC_CONFIG=1:qx_abort_badfree=1 EXIT 1
  STDERR_REGEX "ABORT: QXmalloc/libmalloc: free/realloc an already free\\(\\)'d pointer\n\\*\\*\\*\\* QXmalloc panic identifier 0x000000001000ff00\n.*${ALLOC_PANIC_TAIL}")
qx_process_case(alloc.badfree.abort_realloc DRIVER alloc_driver ARGS abort_foreign_realloc
  ENV MALLOC_CONFIG=1:qx_abort_badfree=1 SIGNAL SIGABRT
  STDERR_REGEX "ABORT: QXmalloc/libmalloc: free/realloc a block not allocated by malloc\n\\*\\*\\*\\* QXmalloc panic identifier 0x000000001000ff03\n\\*\\*\\*\\* Possible problem/corrupted addresses 0x00006000abcd0040 or 0x[0-9a-f]{16}${ALLOC_PANIC_TAIL}")

qx_process_case(alloc.first_calls DRIVER alloc_driver ARGS free_null_first STDOUT_REGEX "^first ok\n$" STDERR_TEXT "")

# The random sequence: built-in configurations that pass verification, then
# overrides that change promotion, splitting, search, realloc routing and
# clearing on free, and heap checking at every call.
foreach(cfg 1 2 5)
  qx_process_case(alloc.random.config${cfg} DRIVER alloc_driver ARGS random ${cfg} 200000
    ENV MALLOC_CONFIG=${cfg} STDOUT_REGEX "^random ok [0-9]+\n$" STDERR_TEXT "")
endforeach()
# A plain process (the host defaults), on the default library and on the
# unlocked one preloaded in front of it.
qx_process_case(alloc.random.plain DRIVER alloc_driver ARGS random 11 200000
  STDOUT_REGEX "^random ok [0-9]+\n$" STDERR_TEXT "")
qx_process_case(alloc.random.plain_unlocked DRIVER alloc_driver ARGS random 11 200000
  ENV LD_PRELOAD=$<TARGET_FILE:QXmalloc_st> STDOUT_REGEX "^random ok [0-9]+\n$" STDERR_TEXT "")
foreach(ov
    "1:qx_asizshft=3:qx_zeromalloc=0"
    "1:qx_ntopromo=0:qx_minslots=1:qx_maxslots=3"
    "2:qx_minrmdr=96:qx_maxsrch=1:qx_flsearh=1"
    "5:qx_gcthresh=0:qx_missthrash=0"
    "1:qx_reallthrsh=0:qx_zeromalloc=1"
    "1:qx_asizshft=4:qx_nszmult=16"
    "2:qx_clronfree=1:qx_valclronfree=0xa5")
  string(MAKE_C_IDENTIFIER "${ov}" tag)
  qx_process_case(alloc.random.override_${tag} DRIVER alloc_driver ARGS random 7 120000
    ENV MALLOC_CONFIG=${ov} STDOUT_REGEX "^random ok [0-9]+\n$" STDERR_TEXT "")
endforeach()
qx_process_case(alloc.random.debug_checks DRIVER alloc_driver ARGS random 3 4000
  ENV MALLOC_DEBUG=1 STDOUT_REGEX "^random ok [0-9]+\n$" STDERR_TEXT "")
qx_process_case(alloc.random.with_recycle DRIVER alloc_driver ARGS random 11 150000 recycle
  STDOUT_REGEX "^random ok [0-9]+\n$" STDERR_TEXT "")

# The program break cannot move (a mapping just above it): growth maps
# memory instead, before the first allocation and after some.
qx_process_case(brk_blocked_first DRIVER alloc_driver ARGS brk_before STDOUT_REGEX "^brk ok\n$" STDERR_TEXT "")
qx_process_case(brk_blocked_later DRIVER alloc_driver ARGS brk_after STDOUT_REGEX "^brk ok\n$" STDERR_TEXT "")
