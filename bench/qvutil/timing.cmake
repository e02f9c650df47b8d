qv_add_benchmark(qvutil_timing_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/timing_bench.cpp LIBS qvutil)
