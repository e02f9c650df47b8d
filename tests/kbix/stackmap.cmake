# Tests of stack map frames, the call initialising this and local-variable ranges.
qv_add_gtest(kbix_stackmap_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/stackmap_test.cpp LIBS kbix
  TIMEOUT 120)
qv_add_gtest(kbix_stackmap_jdk17_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/stackmap_jdk_test.cpp
  LIBS kbix TIMEOUT 300 ENV KBIX_JDK_CLASSES=${KBIX_JDK17_CLASSES})
set_tests_properties(kbix_stackmap_jdk17_test PROPERTIES FIXTURES_REQUIRED jdk17_classes)
if(QV_JAVA25_HOME)
  add_test(NAME kbix_stackmap_jdk25_test COMMAND kbix_stackmap_jdk17_test)
  set_tests_properties(kbix_stackmap_jdk25_test PROPERTIES FIXTURES_REQUIRED jdk25_classes
    TIMEOUT 300 ENVIRONMENT KBIX_JDK_CLASSES=${KBIX_JDK25_CLASSES})
endif()
# The client's edit with frame tables left in their bytes against decoded ones.
qv_add_gtest(kbix_stackmap_edit_jdk17_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/stackmap_edit_test.cpp
  LIBS kbix_checkkit TIMEOUT 300 ENV KBIX_JDK_CLASSES=${KBIX_JDK17_CLASSES})
set_tests_properties(kbix_stackmap_edit_jdk17_test PROPERTIES FIXTURES_REQUIRED jdk17_classes)
if(QV_JAVA25_HOME)
  add_test(NAME kbix_stackmap_edit_jdk25_test COMMAND kbix_stackmap_edit_jdk17_test)
  set_tests_properties(kbix_stackmap_edit_jdk25_test PROPERTIES FIXTURES_REQUIRED jdk25_classes
    TIMEOUT 300 ENVIRONMENT KBIX_JDK_CLASSES=${KBIX_JDK25_CLASSES})
endif()
add_subdirectory(${CMAKE_CURRENT_SOURCE_DIR}/verify)
