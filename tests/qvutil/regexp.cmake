qv_add_gtest(qvutil_regexp_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/regexp_test.cpp LIBS qvutil)
