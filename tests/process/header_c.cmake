# The public header from C.
add_executable(header_c_driver ${CMAKE_CURRENT_SOURCE_DIR}/header_c_driver.c)
target_link_libraries(header_c_driver PRIVATE QXmalloc)
set_target_properties(header_c_driver PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON)
target_compile_options(header_c_driver PRIVATE ${QX_WARNINGS} -pedantic)
qx_process_case(header_c DRIVER header_c_driver STDOUT_REGEX "^QXmalloc V\\.22: rows 5, first row grain shift 3, heap 24576\n$" STDERR_TEXT "")
