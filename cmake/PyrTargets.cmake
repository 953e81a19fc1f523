# pyr_library(<name> [DEPS <targets>...]): one static library from the *.cpp of the calling folder.
# pyr_test(<name> [DEPS <targets>...]): one GoogleTest binary from the *.cpp of the calling folder.
# pyr_bench(<name> SOURCES <files>... [DEPS <targets>...]): one Google Benchmark program.
# pyr_fuzz(<name> [DEPS <targets>...]): one fuzz target (cmake/PyrFuzz.cmake, fuzz/README.md).
set(PYR_WARNINGS -Wall -Wextra -Werror)

function(pyr_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${PYR_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

function(pyr_test name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${PYR_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
endfunction()

function(pyr_bench name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${PYR_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
  # A smoke run (ctest label "bench"): every benchmark once, briefly, so that none stops building or running.
  add_test(NAME ${name} COMMAND ${name} --benchmark_min_time=0.01)
  # A benchmark that finds its set-up wrong (a floor whose bytes differ) skips with an error, which leaves the
  # program's exit status 0; its report line fails the run.
  set_tests_properties(${name} PROPERTIES LABELS bench TIMEOUT 300 FAIL_REGULAR_EXPRESSION "ERROR OCCURRED")
endfunction()

# pyr_concurrency_test(<name> ...): a pyr_test that scripts/test also builds and runs under ThreadSanitizer
# (target concurrency_tests, ctest label "concurrency").
if(NOT TARGET concurrency_tests)
  add_custom_target(concurrency_tests)
endif()
function(pyr_concurrency_test name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${PYR_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300 LABELS concurrency)
  add_dependencies(concurrency_tests ${name})
endfunction()
