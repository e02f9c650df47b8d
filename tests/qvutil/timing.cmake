qv_add_gtest(qvutil_timing_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/timing_test.cpp LIBS qvutil
  LABELS tsan TIMEOUT 120)
target_include_directories(qvutil_timing_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/checktick)
