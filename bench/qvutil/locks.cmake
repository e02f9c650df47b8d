qv_add_benchmark(qvutil_locks_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/locks_bench.cpp LIBS qvutil)
