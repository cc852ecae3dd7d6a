# Giving memory back: by itself under the host defaults, with
# malloc_trim, in a realloc move and in aligned blocks; a row named by
# number gives nothing back by itself and trims by recycle; a refused
# madvise keeps the memory usable.
foreach(order up down oddeven)
  qx_process_case(trim.fill_${order} DRIVER trim_driver ARGS fill ${order} STDOUT_REGEX "^fill ok\n$" STDERR_TEXT "")
  qx_process_case(trim.fill_${order}_row1 DRIVER trim_driver ARGS fill ${order} ENV MALLOC_CONFIG=1
    STDOUT_REGEX "^fill ok\n$" STDERR_TEXT "")
endforeach()
qx_process_case(trim.refused DRIVER trim_driver ARGS refuse STDOUT_REGEX "^refuse ok\n$" STDERR_TEXT "")
foreach(row "" 1)
  if(row STREQUAL "")
    set(env "")
    set(tag "")
  else()
    set(env ENV MALLOC_CONFIG=${row})
    set(tag _row${row})
  endif()
  qx_process_case(trim.realloc${tag} DRIVER trim_driver ARGS realloc ${env} STDOUT_REGEX "^realloc ok\n$" STDERR_TEXT "")
  qx_process_case(trim.churn${tag} DRIVER trim_driver ARGS churn ${env} STDOUT_REGEX "^churn ok\n$" STDERR_TEXT "")
  qx_process_case(trim.idle${tag} DRIVER trim_driver ARGS idle ${env} STDOUT_REGEX "^idle ok\n$" STDERR_TEXT "")
  qx_process_case(trim.reused${tag} DRIVER trim_driver ARGS reused ${env} STDOUT_REGEX "^reused ok\n$" STDERR_TEXT "")
  qx_process_case(trim.aligned${tag} DRIVER trim_driver ARGS aligned ${env} STDOUT_REGEX "^aligned ok\n$" STDERR_TEXT "")
endforeach()
qx_process_case(trim.walk DRIVER trim_driver ARGS walk STDOUT_REGEX "^walk ok\n$" STDERR_TEXT "")

# A second free of a block whose header a trim gave back (it reads as
# zeros), in each bad-free mode, with and without a second thread, on both
# libraries: reported as already freed, or ignored; never a fault.
set(TRIM_AGAIN_WARN "again\nWARNING: QXmalloc : application attempting to free/realloc aan already free\\(\\)'d pointer \nBad address is - 0x[0-9a-f]+ - QXmalloc id 0x1000ff00\n")
set(TRIM_AGAIN_ABORT_TAIL "ABORT: QXmalloc/libmalloc: free/realloc an already free\\(\\)'d pointer\n\\*\\*\\*\\* QXmalloc panic identifier 0x000000001000ff00\n.*Dumping core\n")
set(TRIM_AGAIN_ABORT "again\n${TRIM_AGAIN_ABORT_TAIL}")
foreach(what slots merged)
  foreach(lib "" unlocked thread)
    set(env "")
    set(arg "")
    if(lib STREQUAL "unlocked")
      set(env LD_PRELOAD=$<TARGET_FILE:QXmalloc_st>)
    elseif(lib STREQUAL "thread")
      set(arg thread)
    endif()
    set(tag ${what})
    if(lib)
      set(tag ${what}_${lib})
    endif()
    qx_process_case(trim.again_${tag}_ignore DRIVER trim_driver ARGS again ${what} ${arg}
      ENV MALLOC_CONFIG=:qx_abort_badfree=0 ${env} STDOUT_REGEX "^again ok\n$" STDERR_TEXT "again\n")
    qx_process_case(trim.again_${tag}_warn DRIVER trim_driver ARGS again ${what} ${arg}
      ENV MALLOC_CONFIG=:qx_abort_badfree=2 ${env} STDOUT_REGEX "^again ok\n$" STDERR_REGEX "${TRIM_AGAIN_WARN}")
    qx_process_case(trim.again_${tag}_abort DRIVER trim_driver ARGS again ${what} ${arg}
      ENV MALLOC_CONFIG=:qx_abort_badfree=1 ${env} SIGNAL SIGABRT STDERR_REGEX "${TRIM_AGAIN_ABORT}")
    # With the profiler on (a mean no run reaches, so no sample is taken):
    # its own free and realloc read the owner word too.
    qx_process_case(trim.again_${tag}_prof DRIVER trim_driver ARGS again ${what} ${arg}
      ENV MALLOC_CONFIG=:qx_abort_badfree=2 QXMALLOC_PROF=1:1099511627775 ${env}
      STDOUT_REGEX "^again ok\n$" STDERR_REGEX "${TRIM_AGAIN_WARN}")
  endforeach()
  # The modes that test a pointer before they follow it.
  qx_process_case(trim.again_${what}_debug DRIVER trim_driver ARGS again ${what}
    ENV MALLOC_CONFIG=:qx_abort_badfree=2 MALLOC_DEBUG=1 STDOUT_REGEX "^again ok\n$" STDERR_REGEX "${TRIM_AGAIN_WARN}")
  qx_process_case(trim.again_${what}_check DRIVER trim_driver ARGS again ${what}
    ENV QXMALLOC_CHECK=1 SIGNAL SIGABRT
    STDERR_REGEX "again\n\\*\\*\\*\\* QXMALLOC_CHECK: free: block already free 0x[0-9a-f]+\n${TRIM_AGAIN_ABORT_TAIL}")
endforeach()
