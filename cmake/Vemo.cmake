# Shared helpers for declaring the library's targets and tests.

set(VEMO_WARNINGS -Wall -Wextra -Wpedantic)

# Heavy third-party headers compiled once per target.
set(VEMO_PCH_HEADERS
  <boost/asio.hpp>
  <nlohmann/json.hpp>
  <fmt/format.h>
  <exception>
  <memory>
  <string>
  <vector>)

# vemo_add_library(<name> ALIAS <alias> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
function(vemo_add_library name)
  cmake_parse_arguments(ARG "" "ALIAS" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  add_library(vemo_tools::${ARG_ALIAS} ALIAS ${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${VEMO_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  target_precompile_headers(${name} PRIVATE ${VEMO_PCH_HEADERS})
endfunction()

# vemo_add_test(<name> SOURCES ... LIBS ... [LABELS ...] [TIMEOUT seconds])
# One executable per test area; each GoogleTest case becomes a CTest test.
function(vemo_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VEMO_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} vemo_test_main)
  target_precompile_headers(${name} PRIVATE ${VEMO_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
endfunction()
