# Library loading, UT_printf and the computer information.
add_library(qvtestplugin SHARED ${CMAKE_CURRENT_LIST_DIR}/test_plugin.cpp)
set_target_properties(qvtestplugin PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/plugins)
qv_add_gtest(qvutil_services_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/services_test.cpp
  LIBS qvutil
  ENV LD_LIBRARY_PATH=${CMAKE_CURRENT_BINARY_DIR}/plugins)
add_dependencies(qvutil_services_test qvtestplugin)
