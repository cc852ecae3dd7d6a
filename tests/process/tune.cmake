# Configuration choice and overrides from MALLOC_CONFIG, the fallback to
# configuration 1 and its panic under MALLOC_DEBUG, a program's own default
# number, mallopt before the first allocation, MALLOC_DEBUG values, and the
# plain mallinfo of a program built against the C library's header.
set(TUNE_ROW1 "nqalist=5 maxsrch=20 minrmdr=32 brkmult=8192 clronfree=0 grain=8 maxfast=32 nszmult=8\n")
# What a process gets without asking: configuration 1 with the host
# defaults (a 16-byte grain, malloc(0) a block, the tuning items).
set(TUNE_PLAIN "nqalist=288 maxsrch=20 minrmdr=32 brkmult=8192 clronfree=0 grain=16 maxfast=4600 nszmult=16\n")
set(TUNE_GRAIN8 "MALLOC_CONFIG=1:qx_asizshft=3:qx_zeromalloc=0")
set(TUNE_BAD_CONFIG "ERROR: QXmalloc/libmalloc configuration is seriously bad\\n    You may have a bug or a bad MALLOC_CONFIG environment variable\\n")
set(TUNE_USING_ROW1 "       Using standard QXmalloc configuration 1\\n\\tAny mallopt() calls have been nullified\\n\\n")

qx_process_case(tune.config.default DRIVER tune_driver ARGS config
  STDOUT_REGEX "^${TUNE_PLAIN}$" STDERR_TEXT "")
qx_process_case(tune.config.row1_grain8 DRIVER tune_driver ARGS config ENV ${TUNE_GRAIN8}
  STDOUT_REGEX "^${TUNE_ROW1}$" STDERR_TEXT "")
qx_process_case(tune.config.row2 DRIVER tune_driver ARGS config ENV MALLOC_CONFIG=2:qx_asizshft=3
  STDOUT_REGEX "^nqalist=33 maxsrch=50 minrmdr=32 brkmult=16384 clronfree=0 grain=8 maxfast=256 nszmult=16\n$"
  STDERR_TEXT "")
qx_process_case(tune.config.row2_host DRIVER tune_driver ARGS config ENV MALLOC_CONFIG=2
  STDOUT_REGEX "^nqalist=33 maxsrch=50 minrmdr=32 brkmult=16384 clronfree=0 grain=16 maxfast=520 nszmult=16\n$"
  STDERR_TEXT "")
qx_process_case(tune.config.row3_minrmdr32 DRIVER tune_driver ARGS config ENV MALLOC_CONFIG=3:qx_minrmdr=32:qx_asizshft=3
  STDOUT_REGEX "^nqalist=7 maxsrch=20 minrmdr=32 brkmult=16384 clronfree=0 grain=8 maxfast=48 nszmult=8\n$"
  STDERR_TEXT "")
qx_process_case(tune.config.above_rows DRIVER tune_driver ARGS config ENV MALLOC_CONFIG=-1
  STDOUT_REGEX "^nqalist=16 maxsrch=30 " STDERR_TEXT "")
qx_process_case(tune.config.items DRIVER tune_driver ARGS config
  ENV "MALLOC_CONFIG=2:qx_maxsrch=0x40:QX_MINRMDR=64:qx_brkmult=32768 and text:qx_clronfree=300"
  STDOUT_REGEX "^nqalist=33 maxsrch=64 minrmdr=32 brkmult=32768 clronfree=44 " STDERR_TEXT "")
# A text in the number field names a configuration (row 1 here): no tuning.
qx_process_case(tune.config.item_as_number DRIVER tune_driver ARGS config ENV MALLOC_CONFIG=qx_maxsrch=100
  STDOUT_REGEX "^nqalist=5 maxsrch=20 minrmdr=32 brkmult=8192 clronfree=0 grain=16 maxfast=72 nszmult=16\n$"
  STDERR_TEXT "")
qx_process_case(tune.config.leading_colon DRIVER tune_driver ARGS config ENV MALLOC_CONFIG=:qx_maxsrch=100
  STDOUT_REGEX "^nqalist=288 maxsrch=100 " STDERR_TEXT "")
qx_process_case(tune.config.grain8 DRIVER tune_driver ARGS config ENV MALLOC_CONFIG=:qx_asizshft=3
  STDOUT_REGEX "^nqalist=288 .* grain=8 maxfast=2296 nszmult=8\n$" STDERR_TEXT "")

# The larger free lists are found through the bitmap with the host
# defaults (a thread's arena as the library's), through the skip chain in a
# row named by number.
qx_process_case(tune.search.default DRIVER tune_driver ARGS search
  STDOUT_REGEX "^main=bitmap thread=bitmap\n$" STDERR_TEXT "")
qx_process_case(tune.search.items DRIVER tune_driver ARGS search ENV MALLOC_CONFIG=:qx_maxsrch=5
  STDOUT_REGEX "^main=bitmap thread=bitmap\n$" STDERR_TEXT "")
qx_process_case(tune.search.row1 DRIVER tune_driver ARGS search ENV MALLOC_CONFIG=1
  STDOUT_REGEX "^main=chain thread=chain\n$" STDERR_TEXT "")
qx_process_case(tune.search.row2_debug DRIVER tune_driver ARGS search ENV MALLOC_CONFIG=2 MALLOC_DEBUG=1
  STDOUT_REGEX "^main=chain thread=chain\n$" STDERR_TEXT "")
qx_process_case(tune.search.debug DRIVER tune_driver ARGS search ENV MALLOC_DEBUG=1
  STDOUT_REGEX "^main=bitmap thread=bitmap\n$" STDERR_TEXT "")
# Quick classes to 4600 bytes with the host defaults, in every arena;
# a row named by number keeps its own limit.
qx_process_case(tune.quick.default DRIVER tune_driver ARGS quick
  STDOUT_REGEX "^main q4600=0 q4601=1 q3000=0\nthread q4600=0 q4601=1 q3000=0\n$" STDERR_TEXT "")
qx_process_case(tune.quick.debug DRIVER tune_driver ARGS quick ENV MALLOC_DEBUG=1
  STDOUT_REGEX "^main q4600=0 q4601=1 q3000=0\nthread q4600=0 q4601=1 q3000=0\n$" STDERR_TEXT "")
qx_process_case(tune.quick.row2 DRIVER tune_driver ARGS quick ENV MALLOC_CONFIG=2
  STDOUT_REGEX "^main q4600=1 q4601=1 q3000=1\nthread q4600=1 q4601=1 q3000=1\n$" STDERR_TEXT "")

# Configuration 3 as stored fails verification: configuration 1 runs, with
# the host defaults a process gets without asking.
qx_process_case(tune.config.row3_fallback DRIVER tune_driver ARGS config ENV MALLOC_CONFIG=3
  STDOUT_REGEX "^${TUNE_PLAIN}$"
  STDERR_TEXT "ERROR : qx_minrmdr must greater or equal to 32\\n${TUNE_BAD_CONFIG}${TUNE_USING_ROW1}")
# A size multiple below the grain that is no power of two is judged, not raised.
qx_process_case(tune.config.nszmult_bad DRIVER tune_driver ARGS config ENV MALLOC_CONFIG=:qx_nszmult=3
  STDOUT_REGEX "^${TUNE_PLAIN}$"
  STDERR_TEXT "ERROR : qx_nszmult must be a power of 2\\n${TUNE_BAD_CONFIG}${TUNE_USING_ROW1}")
# Refusals that verification does not see name their reason on one line
# before the fallback message: tiers that do not rise (a span of exactly
# 2^12 bytes below a 2^12 step), a quick-slot table that overflows.
qx_process_case(tune.config.tiers_reason DRIVER tune_driver ARGS config
  ENV "MALLOC_CONFIG=:qx_xf[0].qx_flindx=128:qx_xf[1].qx_flindx=130:qx_xf[2].qx_flindx=132"
  STDOUT_REGEX "^${TUNE_PLAIN}$"
  STDERR_TEXT "ERROR : size tiers do not rise: 2^^qx_xf[1].qx_szshft is below the sizes of the tier under it\\n${TUNE_BAD_CONFIG}${TUNE_USING_ROW1}")
# Sizes the first region or every block of a kind could not be laid out
# with (each was accepted once, and then every malloc returned null): the
# reason, the fallback, and configuration 1 serving the first malloc.
set(TUNE_TABLES "ERROR : qx_nqalist and qx_xf[2].qx_flindx must leave the tables below 2 GiB\\n")
set(TUNE_REGION "ERROR : qx_minrmdr and qx_brkmult must leave the first region below 2 GiB\\n")
set(TUNE_HUGE
  "1:qx_nqalist=0x7fffffffffffffff|${TUNE_TABLES}"
  ":qx_nqalist=0x7ffffff0|${TUNE_TABLES}"
  "1:qx_xf[2].qx_flindx=0x7ffffff0|${TUNE_TABLES}"
  "1:qx_nqalist=134216816|${TUNE_REGION}"
  ":qx_minrmdr=0x100000000000|${TUNE_REGION}"
  "2:qx_brkmult=0x80000000|${TUNE_REGION}"
  ":qx_nszmult=0x10000000000|ERROR : qx_nszmult must be at most 2^^30\\n"
  ":qx_qblkmult=0x10000000000|ERROR : qx_qblkmult must be at most 2^^30\\n")
set(i 0)
foreach(item IN LISTS TUNE_HUGE)
  math(EXPR i "${i} + 1")
  string(REPLACE "|" ";" item "${item}")
  list(GET item 0 cfg)
  list(GET item 1 reason)
  qx_process_case(tune.config.huge_${i} DRIVER tune_driver ARGS config ENV "MALLOC_CONFIG=${cfg}"
    STDOUT_REGEX "^${TUNE_PLAIN}$" STDERR_TEXT "${reason}${TUNE_BAD_CONFIG}${TUNE_USING_ROW1}")
endforeach()
foreach(dbg "1" "")
  if(dbg STREQUAL "")
    set(tag empty)
  else()
    set(tag ${dbg})
  endif()
  qx_process_case(tune.config.row3_debug_${tag}_panics DRIVER tune_driver ARGS config
    ENV MALLOC_CONFIG=3 MALLOC_DEBUG=${dbg} SIGNAL SIGABRT
    STDERR_REGEX "ERROR : qx_minrmdr must greater or equal to 32\n${TUNE_BAD_CONFIG}    To avoid aborting you may unset environment variable MALLOC_DEBUG\n\\*\\*\\*\\* QXmalloc/libmalloc \\* panic \\*\n\\*\\*\\*\\* QXmalloc panic identifier 0x0000000010000aab\n\\*\\*\\*\\* Possible problem/corrupted addresses 0x[0-9a-f]{16} or 0x0000000000000000\nDumping core\n")
endforeach()

# A program's own _qx_defaultoptions decides when MALLOC_CONFIG chooses none.
# It names a row: the host items apply, the tuning items do not.
qx_process_case(tune.defopt.unset DRIVER tune_defopt_driver
  STDOUT_REGEX "^nqalist=33 grain=16 zeromalloc=1\n$" STDERR_TEXT "")
qx_process_case(tune.defopt.zero DRIVER tune_defopt_driver ENV MALLOC_CONFIG=0:qx_maxsrch=1
  STDOUT_REGEX "^nqalist=33 grain=16 zeromalloc=1\n$" STDERR_TEXT "")
qx_process_case(tune.defopt.chosen DRIVER tune_defopt_driver ENV MALLOC_CONFIG=1:qx_asizshft=3
  STDOUT_REGEX "^nqalist=5 grain=8 zeromalloc=1\n$" STDERR_TEXT "")
qx_process_case(tune.defopt.empty_number DRIVER tune_defopt_driver ENV MALLOC_CONFIG=:qx_maxsrch=1
  STDOUT_REGEX "^nqalist=33 grain=16 zeromalloc=1\n$" STDERR_TEXT "")
# A program's own table runs as written; MALLOC_CONFIG items still apply.
qx_process_case(tune.deftable.as_written DRIVER tune_deftable_driver
  STDOUT_REGEX "^nqalist=9 grain=8 zeromalloc=0 malloc0=null\n$" STDERR_TEXT "")
qx_process_case(tune.deftable.items DRIVER tune_deftable_driver ENV MALLOC_CONFIG=:qx_asizshft=4:qx_zeromalloc=1
  STDOUT_REGEX "^nqalist=9 grain=16 zeromalloc=1 malloc0=block\n$" STDERR_TEXT "")

# mallopt before the first allocation: kept when it passes verification,
# nullified with the whole record when it does not.
qx_process_case(tune.mallopt.mxfast_kept DRIVER tune_driver ARGS mxfast64 ENV ${TUNE_GRAIN8}
  STDOUT_REGEX "^r=0 nqalist=8 maxfast=56 q56=0 q57=1\n$" STDERR_TEXT "")
qx_process_case(tune.mallopt.brkmult3_nullified DRIVER tune_driver ARGS brkmult3
  STDOUT_REGEX "^r=0 brkmult=8192\n$"
  STDERR_TEXT "ERROR : qx_brkmult must be a power of 2\\n${TUNE_BAD_CONFIG}${TUNE_USING_ROW1}")

# MALLOC_DEBUG: empty or a leading 1 turns checking on whatever the
# configuration says, anything else off; a second character other than 0
# sets qx_reportrecy.
foreach(c
    "empty||debug_on=1 reportrecy=0 fastok=0"
    "one|1|debug_on=1 reportrecy=0 fastok=0"
    "zero|0|debug_on=0 reportrecy=0 fastok=1|:qx_debug_on=1"
    "ten|10|debug_on=1 reportrecy=0 fastok=0|:qx_reportrecy=1"
    "twelve|12|debug_on=1 reportrecy=1 fastok=0"
    "zero_clronfree|0|debug_on=0 reportrecy=0 fastok=0|:qx_clronfree=1")
  string(REPLACE "|" ";" f "${c}")
  list(LENGTH f n)
  list(GET f 0 tag)
  list(GET f 1 val)
  list(GET f 2 out)
  set(env MALLOC_DEBUG=${val})
  if(n GREATER 3)
    list(GET f 3 cfg)
    list(APPEND env MALLOC_CONFIG=${cfg})
  endif()
  qx_process_case(tune.debug.${tag} DRIVER tune_driver ARGS debug ENV ${env}
    STDOUT_REGEX "^${out}\n$" STDERR_TEXT "")
endforeach()

qx_process_case(tune.mallinfo.c_library_records DRIVER tune_driver ARGS mallinfo
  STDOUT_REGEX "^mallinfo ok\n$" STDERR_TEXT "")
