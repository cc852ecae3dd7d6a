# The arena record read by outside code through __qx_sarena at fixed byte
# offsets, after a known MALLOC_CONFIG, on both libraries.
set(LAYOUT_CONFIG "MALLOC_CONFIG=2:qx_asizshft=4:qx_zeromalloc=0:qx_maxsrch=77:qx_abort_badfree=2:qx_valclronfree=9")
qx_process_case(layout.arena DRIVER layout_driver ENV ${LAYOUT_CONFIG}
  STDOUT_REGEX "^layout ok\n$" STDERR_TEXT "")
qx_process_case(layout.arena_unlocked DRIVER layout_driver ENV ${LAYOUT_CONFIG} LD_PRELOAD=$<TARGET_FILE:QXmalloc_st>
  STDOUT_REGEX "^layout ok\n$" STDERR_TEXT "")
