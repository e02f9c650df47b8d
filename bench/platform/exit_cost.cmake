# Hello plain and with the agent: the whole run and the exit (exit_cost_bench.cpp).
set(EXIT_BENCH_CLASSES ${CMAKE_CURRENT_BINARY_DIR}/exit_classes)
set(EXIT_BENCH_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/java/ExitHello.java)
add_custom_command(OUTPUT ${EXIT_BENCH_CLASSES}/ExitHello.class
  COMMAND ${CMAKE_COMMAND} -E make_directory ${EXIT_BENCH_CLASSES}
  COMMAND ${QV_JAVA_HOME}/bin/javac -d ${EXIT_BENCH_CLASSES} ${EXIT_BENCH_SOURCE}
  DEPENDS ${EXIT_BENCH_SOURCE}
  COMMENT "Compiling the exit-cost benchmark program")
add_custom_target(exit_cost_bench_classes ALL DEPENDS ${EXIT_BENCH_CLASSES}/ExitHello.class)
qv_add_benchmark(exit_cost_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/exit_cost_bench.cpp)
add_dependencies(exit_cost_bench exit_cost_bench_classes qelvaragent)
target_compile_definitions(exit_cost_bench PRIVATE EXIT_BENCH_CLASSES="${EXIT_BENCH_CLASSES}")
