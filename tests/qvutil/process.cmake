# Strings, file search and spawning, tested on the launcher's static copy of the units.
qv_add_gtest(qvutil_process_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_test.cpp
  LIBS qvutil_units Threads::Threads)
