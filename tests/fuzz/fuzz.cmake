# corund_fuzz_test(name HARNESS file SOURCES ... [LIBS ...] [CORPUS dir] [RUNS n] [TIMEOUT s])
#
# A CTest test that builds a libFuzzer binary with clang++ from the harness
# and the package sources (the tree itself builds with g++) and runs it a
# bounded number of times through tests/fuzz/run_fuzzer.sh. Registered only
# when CORUND_FUZZ is on and clang++ is installed. Include this file from a
# test folder's CMakeLists.txt.
include_guard(GLOBAL)

find_program(CORUND_CLANGXX NAMES clang++ clang++-14)
# The base library's sources, which nearly every harness needs. Cached so
# that every folder sees them, not only the first one to include this file
# (the include guard keeps the others from running it).
file(GLOB corund_fuzz_base_sources ${PROJECT_SOURCE_DIR}/src/base/*.cpp)
set(CORUND_FUZZ_BASE_SOURCES ${corund_fuzz_base_sources} CACHE INTERNAL "")

function(corund_fuzz_test name)
  cmake_parse_arguments(A "" "HARNESS;CORPUS;RUNS;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT CORUND_FUZZ)
    return()
  endif()
  if(NOT CORUND_CLANGXX)
    message(WARNING "${name}: clang++ not found, fuzz test left out")
    return()
  endif()
  if(NOT A_RUNS)
    set(A_RUNS 20000)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 900)
  endif()
  set(corpus_args)
  if(A_CORPUS)
    set(corpus_args --corpus ${A_CORPUS})
  endif()
  add_test(NAME ${name}
    COMMAND ${PROJECT_SOURCE_DIR}/tests/fuzz/run_fuzzer.sh
      --cxx ${CORUND_CLANGXX} --out ${CMAKE_CURRENT_BINARY_DIR}/${name} --runs ${A_RUNS} ${corpus_args}
      -- -I${PROJECT_SOURCE_DIR}/src -I${PROJECT_SOURCE_DIR}/tests ${A_HARNESS} ${A_SOURCES} ${A_LIBS})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS fuzz)
endfunction()
