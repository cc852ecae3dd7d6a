# The checking mode (QXMALLOC_CHECK=1), one kind of damage per fresh process:
# the report names the call that met the damage and the block ("****
# QXMALLOC_CHECK: <call>: <block> <address>"), then the panic report with
# its identifier and the damaged address first.  The driver writes the
# block's address (blk=) and the damaged one (at=) before the damage.
set(CM_ADDR "0x[0-9a-f]{16}")
set(CM_SAID "blk=(${CM_ADDR})\nat=(${CM_ADDR})\n")
# qx_cm_case(NAME CASE CALL WHAT BLOCK MESSAGE ID [ENV ...]): BLOCK is the
# address the context line names (\\1 for the block itself).
function(qx_cm_case name arg call what block msg id)
  qx_process_case(checkmode_${name} DRIVER checkmode_driver ARGS ${arg} ENV QXMALLOC_CHECK=1 ${ARGN} SIGNAL SIGABRT
    STDERR_REGEX "${CM_SAID}\\*\\*\\*\\* QXMALLOC_CHECK: ${call}: ${what} ${block}\n${msg}\n\\*\\*\\*\\* QXmalloc panic identifier 0x00000000${id}\n\\*\\*\\*\\* Possible problem/corrupted addresses \\2 or ${CM_ADDR}\nDumping core\n")
endfunction()

set(CM_GUARD "Bad block guard: write beyond the size asked for")
set(CM_FREED "ABORT: QXmalloc/libmalloc: free/realloc an already free\\(\\)'d pointer")
# One byte past the size asked for, met by free, realloc, malloc_usable_size.
qx_cm_case(quick_free quick_free free "quick slot" "\\1" "${CM_GUARD}" 10000c01)
qx_cm_case(general_free general_free free "general block" "\\1" "${CM_GUARD}" 10000c01)
qx_cm_case(aligned_free aligned_free free "aligned block" "\\1" "${CM_GUARD}" 10000c01)
qx_cm_case(quick_realloc quick_realloc realloc "quick slot" "\\1" "${CM_GUARD}" 10000c01)
qx_cm_case(general_realloc general_realloc realloc "general block" "\\1" "${CM_GUARD}" 10000c01)
qx_cm_case(quick_usable quick_usable mallocblksize "quick slot" "\\1" "${CM_GUARD}" 10000c01)
# A freed slot written: the malloc that would hand it out again.
qx_cm_case(freed_slot freed_slot malloc "free quick slot" "\\1" "Bad quick quick slot : write over free'd mem"
  10000c03)
# The link of a freed block written: the free of the block that merges it.
qx_cm_case(freed_block freed_block free "general block" "\\1" "Bad free list block: write likely onto free'd memory"
  10000c08)
# A damaged owner word: the whole-arena check names the block.
qx_cm_case(owner_general owner_general free "whole-arena check for the pointer that is no block" "\\1"
  "Bad free list block: write likely before allocated memory" 10000b17)
qx_cm_case(owner_quick owner_quick free "whole-arena check for the pointer that is no block" "\\1"
  "Bad quick slot : overwrite before allocated mem" 10000a16)
# A second free, in the bad-free mode the mode sets (abort) unless the
# configuration names one.
qx_cm_case(double_quick double_quick free "block already free" "\\1" "${CM_FREED}" 1000ff00)
qx_cm_case(double_general double_general free "block already free" "\\1" "${CM_FREED}" 1000ff00)
qx_process_case(checkmode_double_warn DRIVER checkmode_driver ARGS double_quick
  ENV QXMALLOC_CHECK=1 MALLOC_CONFIG=:qx_abort_badfree=2 STDOUT_REGEX "^survived\n$"
  STDERR_REGEX "${CM_SAID}WARNING: QXmalloc : application attempting to free/realloc aan already free\\(\\)'d pointer \nBad address is - 0x[0-9a-f]{8,} - QXmalloc id 0x1000ff00\n")
# A text whose "qx_abort_badfree=" stands in its number field (before the
# first ":") sets no item: the mode's abort holds.
qx_cm_case(double_unnamed double_quick free "block already free" "\\1" "${CM_FREED}" 1000ff00
  MALLOC_CONFIG=qx_abort_badfree=2)
# Damage no call touches: the whole-arena check within its period.
qx_cm_case(periodic periodic malloc "whole-arena check of the arena" "${CM_ADDR}"
  "Bad arena block header: possible write beyond allocated memory" 10000017 QXMALLOC_CHECK=1:1000)
# Threads: another thread's block, overrun or freed twice by that thread.
qx_cm_case(thread_over thread_over "free \\(another thread's block\\)" "quick slot" "\\1" "${CM_GUARD}" 10000c01)
qx_cm_case(thread_double thread_double "free \\(another thread's block\\)" "block waiting on the remote-free list"
  "\\1" "${CM_FREED}" 1000ff00)
qx_cm_case(thread_double_general thread_double_general "free \\(another thread's block\\)"
  "block waiting on the remote-free list" "\\1" "${CM_FREED}" 1000ff00)
qx_cm_case(thread_realloc thread_realloc "realloc \\(another thread's block\\)" "quick slot" "\\1" "${CM_GUARD}"
  10000c01)
# A block written after another thread freed it: its remote-free link, met
# when the owner files the list.
qx_cm_case(thread_remote_write thread_remote_write "free \\(filed from the remote-free list\\)"
  "remote-free list entry" "${CM_ADDR}" "Remote free list corruption : write over free'd mem" 10000c06)

# No damage: the usable size is the size asked for, and long random
# workloads (with the whole-arena check every 50 calls) pass.
qx_process_case(checkmode_usable DRIVER checkmode_driver ARGS usable ENV QXMALLOC_CHECK=1
  STDOUT_REGEX "^usable\n$" STDERR_TEXT "")
qx_process_case(checkmode_perturb_mallopt DRIVER checkmode_driver ARGS perturb_mallopt ENV QXMALLOC_CHECK=1
  STDOUT_REGEX "^perturb ok\n$" STDERR_TEXT "")
qx_process_case(checkmode_perturb_config DRIVER checkmode_driver ARGS perturb_config ENV QXMALLOC_CHECK=1
  MALLOC_CONFIG=:qx_clronfree=1:qx_valclronfree=42 STDOUT_REGEX "^perturb ok\n$" STDERR_TEXT "")
qx_process_case(checkmode_workload DRIVER check_driver ARGS workload 40000 3 ENV QXMALLOC_CHECK=1:50
  STDOUT_REGEX "^checked\n$" STDERR_TEXT "")
qx_process_case(checkmode_workload_cfg2 DRIVER check_driver ARGS workload 20000 9 ENV QXMALLOC_CHECK=1:50 MALLOC_CONFIG=2
  STDOUT_REGEX "^checked\n$" STDERR_TEXT "")

# Threads: the mode's calls on the program's own blocks and on another
# thread's make no membarrier each (20,000 rounds of malloc_usable_size,
# malloc, realloc and free).
foreach(case "mode;QXMALLOC_CHECK=1" "clronfree;MALLOC_CONFIG=:qx_clronfree=1" "row1;MALLOC_CONFIG=1")
  list(GET case 0 tag)
  list(GET case 1 env)
  qx_process_case(checkmode_calls_${tag} DRIVER cmcalls_driver ENV ${env} STDOUT_REGEX "^membarrier [0-2]\n$"
    STDERR_TEXT "")
endforeach()
