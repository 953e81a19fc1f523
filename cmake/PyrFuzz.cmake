# pyr_fuzz(<name> [DEPS <targets>...]): the fuzz target fuzz_<name> from the *.cpp of the calling folder
# (fuzz/<name>/), which define LLVMFuzzerTestOneInput; its seed corpus is the folder's corpus/, its optional
# dictionary the folder's <name>.dict. fuzz/README.md says how to add one and how to run one longer.
#
# With PYR_FUZZ (clang) it is a libFuzzer program, and its ctest test (label "fuzz") runs fuzz/run-target: every
# corpus input once, then fuzzing for PYR_FUZZ_SECONDS (default 20). In every other build it is a plain program
# that runs the corpus inputs once, a test of the suite (label "fuzz_corpus"), so the targets keep building with
# GCC's warnings too and every input once found stays a regression test.
if(NOT TARGET fuzz_targets)
  add_custom_target(fuzz_targets)
endif()

function(pyr_fuzz name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(target fuzz_${name})
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_options(${target} PRIVATE ${PYR_WARNINGS})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} pyr_fuzz_support Threads::Threads)
  if(PYR_FUZZ)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    add_test(NAME ${target}
             COMMAND bash ${PROJECT_SOURCE_DIR}/fuzz/run-target $<TARGET_FILE:${target}> ${CMAKE_CURRENT_SOURCE_DIR}
                     ${CMAKE_CURRENT_BINARY_DIR}/run)
    # The script bounds itself; this only catches a run that does not stop.
    set_tests_properties(${target} PROPERTIES LABELS fuzz TIMEOUT 1800)
  else()
    target_link_libraries(${target} PRIVATE pyr_fuzz_replay)
    add_test(NAME ${target} COMMAND ${target} ${CMAKE_CURRENT_SOURCE_DIR}/corpus)
    set_tests_properties(${target} PROPERTIES LABELS fuzz_corpus TIMEOUT 300)
  endif()
  add_dependencies(fuzz_targets ${target})
endfunction()
