qv_add_gtest(qvutil_records_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/records_test.cpp LIBS qvutil)
