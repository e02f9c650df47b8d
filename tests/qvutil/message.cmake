# The error-text helpers are private to the library: the test carries its own copy of the unit.
qv_add_gtest(qvutil_message_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/message_test.cpp
  ${CMAKE_SOURCE_DIR}/qvutil_dll/src/share/ut_message.cpp LIBS qvutil)
target_include_directories(qvutil_message_test PRIVATE ${CMAKE_SOURCE_DIR}/qvutil_dll/src/share)
