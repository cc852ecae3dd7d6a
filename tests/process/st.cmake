# The unlocked library in a program that starts a thread: it stops at once
# with one line naming the library to use, whether the program or the C
# library starts the thread.
foreach(m program internal)
  qx_process_case(st_thread_${m} DRIVER st_driver ARGS ${m} ENV LD_PRELOAD=$<TARGET_FILE:QXmalloc_st> SIGNAL SIGABRT
    STDERR_TEXT "QXmalloc: this program starts threads, and libQXmalloc_st.so serves only programs that never do: use libQXmalloc.so\\n")
endforeach()
