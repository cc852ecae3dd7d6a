# Heap maps drawn by the statistics helper: totals, well-formedness and
# cells against the walk over a table of heap states, the map on a signal,
# qxrun --map.
add_test(NAME proc.heap_map
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/map_svg.py
    $<TARGET_FILE:map_driver> $<TARGET_FILE:qxstats> $<TARGET_FILE:QXmalloc> $<TARGET_FILE:QXmalloc_st>
    ${PROJECT_SOURCE_DIR}/tools/qxrun ${PROJECT_BINARY_DIR})
set_tests_properties(proc.heap_map PROPERTIES LABELS process TIMEOUT 1500)
