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
  qx_process_case(trim.aligned${tag} DRIVER trim_driver ARGS aligned ${env} STDOUT_REGEX "^aligned ok\n$" STDERR_TEXT "")
endforeach()
qx_process_case(trim.walk DRIVER trim_driver ARGS walk STDOUT_REGEX "^walk ok\n$" STDERR_TEXT "")
