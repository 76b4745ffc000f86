# corund_library(name SOURCES ... DEPS ...): one library target per package
# folder, with src/ on the include path so headers are included as
# "pkg/header.h".
function(corund_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  if(CORUND_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
endfunction()

# kelvane_test_overrides(target): KELVANE_TEST_OVERRIDES=1 as a compile
# definition of target when the build enables it, so that the target's
# test-only settings are compiled; a release build holds none of them.
function(kelvane_test_overrides target)
  if(KELVANE_TEST_OVERRIDES STREQUAL "1")
    target_compile_definitions(${target} PRIVATE KELVANE_TEST_OVERRIDES=1)
  endif()
endfunction()

# kelvane_desktop_settings(target [OVERRIDES ON|OFF]): the desktop's build
# settings as compile definitions of target: the default API host, OIDC
# issuer, update feed and version, and KELVANE_TEST_OVERRIDES when the build enables it (OVERRIDES OFF
# leaves it out whatever the build says).
function(kelvane_desktop_settings target)
  cmake_parse_arguments(A "" "OVERRIDES" "" ${ARGN})
  target_compile_definitions(${target} PRIVATE
    KELVANE_DEFAULT_API_HOST="${KELVANE_DEFAULT_API_HOST}"
    KELVANE_DEFAULT_OIDC_ISSUER="${KELVANE_DEFAULT_OIDC_ISSUER}"
    KELVANE_UPDATE_FEED_URL="${KELVANE_UPDATE_FEED_URL}"
    KELVANE_DESKTOP_VERSION="${KELVANE_DESKTOP_VERSION}")
  if(KELVANE_TEST_OVERRIDES STREQUAL "1" AND NOT A_OVERRIDES STREQUAL "OFF")
    target_compile_definitions(${target} PRIVATE KELVANE_TEST_OVERRIDES=1)
  endif()
endfunction()

# corund_test(name SOURCES ... DEPS ... [LABELS ...]): one GoogleTest binary,
# its cases registered with CTest one by one.
function(corund_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS} corund_test_main GTest::gtest GTest::gmock)
  # Test code is compiled for build speed (the code under test keeps its
  # optimisation, in the libraries): -O1 costs about a quarter less than -O2.
  target_compile_options(${name} PRIVATE -O1)
  if(CORUND_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  if(A_LABELS)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${A_TIMEOUT})
  endif()
endfunction()

# corund_bench(name SOURCES ... DEPS ...): a Google Benchmark binary; built
# with the tree, run by hand, never by CTest.
function(corund_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT benchmark_FOUND)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
include(GoogleTest)

# One main for every test binary (see test_main.cpp).
add_library(corund_test_main STATIC ${CMAKE_CURRENT_LIST_DIR}/test_main.cpp)
target_link_libraries(corund_test_main PUBLIC GTest::gtest)
target_compile_definitions(corund_test_main PRIVATE
  CORUND_SOURCE_DIR_VALUE="${PROJECT_SOURCE_DIR}" CORUND_BINARY_DIR_VALUE="${PROJECT_BINARY_DIR}")
