# Option syntax and the option-file reader, tested on the launcher's static copy of the units.
qv_add_gtest(qvutil_options_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/options_test.cpp
  LIBS qvutil_units Threads::Threads)
