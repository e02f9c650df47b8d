# Locks, threads and the thread-local slot; also run under ThreadSanitizer.
qv_add_gtest(qvutil_threads_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/threads_test.cpp
  LIBS qvutil LABELS tsan TIMEOUT 120)
# Its own program: the first quick lock of a process gets handle 1.
qv_add_gtest(qvutil_quicklock_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/quicklock_test.cpp
  LIBS qvutil LABELS tsan TIMEOUT 120)
