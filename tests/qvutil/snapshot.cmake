qv_add_gtest(qvutil_snapshot_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/snapshot_test.cpp ${CMAKE_CURRENT_LIST_DIR}/file_test.cpp
  LIBS qvutil)

# Files written by the library, read back by an independent reader.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_executable(qvutil_snapshot_writer ${CMAKE_CURRENT_LIST_DIR}/snapshot_writer.cpp)
target_link_libraries(qvutil_snapshot_writer PRIVATE qvutil)
set_target_properties(qvutil_snapshot_writer PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${QV_TEST_BIN_DIR} BUILD_RPATH "${QV_BIN_DIR}")
add_test(NAME qvutil_snapshot_pyreader
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/snapshot_reader.py
          $<TARGET_FILE:qvutil_snapshot_writer> ${CMAKE_CURRENT_BINARY_DIR}/pyreader)
set_tests_properties(qvutil_snapshot_pyreader PROPERTIES TIMEOUT 60)

# Every function of the file, snapshot and record interfaces is exported with C linkage.
add_test(NAME qvutil_file_exports
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_exports.py $<TARGET_FILE:qvutil>)
