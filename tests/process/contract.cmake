# The rest of the C library's allocation contract (mallopt, malloc_stats,
# malloc_info, malloc_trim, the sized frees, zero-byte aligned calls,
# posix_memalign's errno), served by the library and checked from outside.
qx_process_case(contract_names DRIVER contract_driver ARGS names STDOUT_REGEX "^0 failures\n$" STDERR_TEXT "")
qx_process_case(contract_zero_null DRIVER contract_driver ARGS zero_null ENV MALLOC_CONFIG=:qx_zeromalloc=0
  STDOUT_REGEX "^0 failures\n$" STDERR_TEXT "")
add_test(NAME proc.contract_report
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/contract_report.py $<TARGET_FILE:contract_driver>)
set_tests_properties(proc.contract_report PROPERTIES LABELS process)

# Sized frees under MALLOC_DEBUG: one warning for each size or alignment
# that does not describe its block, none for the right ones; with the abort
# mode, the panic.
# (The host defaults print the whole address.)
set(QX_WSIZED "WARNING: QXmalloc : application attempting to free/realloc a block whose size or alignment is not the one given \nBad address is - 0x[0-9a-f]{8,} - QXmalloc id ")
qx_process_case(contract_sized DRIVER contract_driver ARGS sized ENV MALLOC_DEBUG=1
  STDOUT_REGEX "^0 failures\n$"
  STDERR_REGEX "(${QX_WSIZED}0x1000ff04\n){2}(${QX_WSIZED}0x1000ff06\n){3}")
qx_process_case(contract_sized_abort DRIVER contract_driver ARGS sized_abort ENV MALLOC_DEBUG=1 SIGNAL SIGABRT
  STDERR_REGEX "ABORT: QXmalloc/libmalloc: free/realloc a block whose size or alignment is not the one given\n\\*\\*\\*\\* QXmalloc panic identifier 0x000000001000ff04\n\\*\\*\\*\\* Possible problem/corrupted addresses 0x[0-9a-f]{16} or 0x[0-9a-f]{16}\nDumping core\n")
