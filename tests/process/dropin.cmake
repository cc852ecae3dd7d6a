# The library as the process's allocator on Linux: the platform's
# allocation names, the exported symbol set and the linkage.
qx_process_case(dropin_extra DRIVER dropin_driver ARGS extra STDOUT_REGEX "^0 failures\n$" STDERR_TEXT "")
qx_process_case(dropin_extra_grain16 DRIVER dropin_driver ARGS extra ENV MALLOC_CONFIG=2:qx_asizshft=4
  STDOUT_REGEX "^0 failures\n$" STDERR_TEXT "")
qx_process_case(dropin_extra_debug DRIVER dropin_driver ARGS extra ENV MALLOC_DEBUG=1
  STDOUT_REGEX "^0 failures\n$" STDERR_TEXT "")
qx_process_case(dropin_errors DRIVER dropin_driver ARGS errors STDOUT_REGEX "^0 failures\n$" STDERR_TEXT "")
# Requests of 0 bytes follow qx_zeromalloc, as malloc(0) does; posix_memalign
# then succeeds with a null result.  errno is left alone either way.
qx_process_case(dropin_zero_null DRIVER dropin_driver ARGS zero ENV MALLOC_CONFIG=:qx_zeromalloc=0
  STDOUT_REGEX "^aligned_alloc null memalign null valloc null posix_memalign 0 null errno 77\n$" STDERR_TEXT "")
qx_process_case(dropin_zero_block DRIVER dropin_driver ARGS zero
  STDOUT_REGEX "^aligned_alloc block memalign block valloc block posix_memalign 0 block errno 77\n$" STDERR_TEXT "")
# A plain process: the host defaults give every address 16-byte alignment.
qx_process_case(dropin_align16_plain DRIVER dropin_driver ARGS align
  STDOUT_REGEX "^misaligned 0 of [0-9]+\n$" STDERR_TEXT "")
# With the grain raised to 16 every address is 16-aligned, in each built-in
# configuration that passes verification (quick slots included).
foreach(row 1 2 5)
  qx_process_case(dropin_align16_cfg${row} DRIVER dropin_driver ARGS align ENV MALLOC_CONFIG=${row}:qx_asizshft=4
    STDOUT_REGEX "^misaligned 0 of [0-9]+\n$" STDERR_TEXT "")
endforeach()

find_program(QX_NM nm REQUIRED)
find_program(QX_READELF readelf REQUIRED)
add_test(NAME proc.dropin_exports
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/dropin_exports.py
    --nm ${QX_NM} --readelf ${QX_READELF} --expected ${CMAKE_CURRENT_SOURCE_DIR}/dropin_exports.txt
    $<TARGET_FILE:QXmalloc>)
set_tests_properties(proc.dropin_exports PROPERTIES LABELS process)
# The unlocked build: the same names under its own soname, and thread
# creation, which stops a program that starts a thread.
add_test(NAME proc.dropin_exports_st
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/dropin_exports.py
    --nm ${QX_NM} --readelf ${QX_READELF} --expected ${CMAKE_CURRENT_SOURCE_DIR}/dropin_exports.txt
    --also pthread_create --soname libQXmalloc_st.so.22 $<TARGET_FILE:QXmalloc_st>)
set_tests_properties(proc.dropin_exports_st PROPERTIES LABELS process)

# Install into a prefix inside the build folder and build the example
# project against it (CMake package and pkg-config).
add_test(NAME proc.dropin_package
  COMMAND ${CMAKE_COMMAND} -DBUILD=${PROJECT_BINARY_DIR} -DSOURCE=${PROJECT_SOURCE_DIR}
    -DWORK=${CMAKE_CURRENT_BINARY_DIR}/package -P ${PROJECT_SOURCE_DIR}/examples/run_example.cmake)
set_tests_properties(proc.dropin_package PROPERTIES LABELS process TIMEOUT 300)

# The wrapper, run against this build.
add_test(NAME proc.dropin_qxrun
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/dropin_qxrun.py ${PROJECT_SOURCE_DIR}/tools/qxrun ${PROJECT_BINARY_DIR})
set_tests_properties(proc.dropin_qxrun PROPERTIES LABELS process)
