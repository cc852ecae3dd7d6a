# Sampled heap profiles (QXMALLOC_PROF): the estimates per site against what
# prof_driver did, in use and allocated, with threads, fork, exits together,
# the signal, the peak, realloc and the checking mode; then google-pprof
# reading a profile (skipped where it is not installed).
add_test(NAME proc.profile
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/prof_check.py $<TARGET_FILE:prof_driver>
    ${PROJECT_SOURCE_DIR}/tools/qxrun ${PROJECT_BINARY_DIR})
add_test(NAME proc.profile_pprof
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/prof_check.py $<TARGET_FILE:prof_driver>
    ${PROJECT_SOURCE_DIR}/tools/qxrun ${PROJECT_BINARY_DIR} --pprof)
set_tests_properties(proc.profile proc.profile_pprof PROPERTIES LABELS process TIMEOUT 600)
set_tests_properties(proc.profile_pprof PROPERTIES SKIP_RETURN_CODE 77)
