qx_process_case(version DRIVER exports_driver ARGS version STDOUT_REGEX "^QXmalloc V\\.22\n$" STDERR_TEXT "")
