# Small helpers shared by every CMakeLists.txt of the project.

# tarnix_library(<name> SOURCES ... [DEPS ...]): a static library of our own code.
function(tarnix_library name)
  cmake_parse_arguments(L "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${TARNIX_WARNINGS})
  target_link_libraries(${name} PUBLIC ${L_DEPS})
endfunction()

# tarnix_test(<name> SOURCES ... [DEPS ...] [LABELS ...]): a GoogleTest executable registered with CTest.
function(tarnix_test name)
  if(NOT TARNIX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${TARNIX_WARNINGS})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name} WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABELS}" ENVIRONMENT "TARNIX_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# tarnix_benchmark(<name> SOURCES ... [DEPS ...]): a Google Benchmark executable (not run by CTest).
function(tarnix_benchmark name)
  if(NOT TARNIX_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${TARNIX_WARNINGS})
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark Threads::Threads)
endfunction()
