# Heap check reports end to end, and a long randomized workload that runs the
# check at every call.
set(CHECK_PANIC_TAIL "\\*\\*\\*\\* Possible problem/corrupted addresses \\1 or \\2\nDumping core\n")
qx_process_case(check_overrun DRIVER check_driver ARGS overrun SIGNAL SIGABRT
  STDERR_REGEX "next=(0x[0-9a-f]{16})\nprev=(0x[0-9a-f]{16})\nBad arena block header: possible write beyond allocated memory\n\\*\\*\\*\\* QXmalloc panic identifier 0x0000000010000017\n${CHECK_PANIC_TAIL}")
qx_process_case(check_slot_debug DRIVER check_driver ARGS slot ENV MALLOC_DEBUG=1 SIGNAL SIGABRT
  STDERR_REGEX "slot=(0x[0-9a-f]{16})\nsize=(0x[0-9a-f]{16})\nBad quick slot : overwrite before allocated mem\n\\*\\*\\*\\* QXmalloc panic identifier 0x0000000010000a16\n${CHECK_PANIC_TAIL}")
qx_process_case(check_workload_debug DRIVER check_driver ARGS workload 40000 1 ENV MALLOC_DEBUG=1
  STDOUT_REGEX "^checked\n$" STDERR_TEXT "")
qx_process_case(check_workload_debug_cfg2 DRIVER check_driver ARGS workload 20000 7 ENV MALLOC_DEBUG=1 MALLOC_CONFIG=2
  STDOUT_REGEX "^checked\n$" STDERR_TEXT "")
