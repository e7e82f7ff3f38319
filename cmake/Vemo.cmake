# Shared helpers for declaring the library's targets and tests.

include(GNUInstallDirs)

set(VEMO_WARNINGS -Wall -Wextra -Wpedantic)
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # In a unity build GCC sees each source as an included header and warns about every coroutine
  # frame that holds a type local to that source.
  list(APPEND VEMO_WARNINGS -Wno-subobject-linkage)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # Once it inlines Asio's coroutine frame allocator, GCC 12 pairs the frame's aligned allocation
  # with the frame's own operator delete and calls them mismatched, in whichever coroutine it
  # inlines into. The project's own code has no new or delete outside smart pointers and two
  # leaked singletons, so the warning has nothing real to find here; clang keeps it on, and the
  # sanitizer build checks every allocation's pairing at run time.
  list(APPEND VEMO_WARNINGS -Wno-mismatched-new-delete)
endif()
if(VEMO_TOOLS_WERROR)
  list(APPEND VEMO_WARNINGS -Werror)
endif()

# Flags of the programs that only prove the library (tests, benchmarks), after the build type's: a
# build that checks the library at a release's optimisation can compile them cheaper (e.g. -O0).
set(VEMO_TOOLS_TEST_CXX_FLAGS "" CACHE STRING
  "Compile flags of the test and benchmark programs, after the build type's (the libraries keep theirs)")
separate_arguments(VEMO_TEST_FLAGS UNIX_COMMAND "${VEMO_TOOLS_TEST_CXX_FLAGS}")

# Heavy third-party headers, precompiled once for all libraries and once more (with GoogleTest) for
# all tests: a precompiled header per target cost more than the sources it served.
set(VEMO_PCH_HEADERS
  <boost/asio.hpp>
  <nlohmann/json.hpp>
  <fmt/format.h>
  <exception>
  <memory>
  <string>
  <vector>)
set(VEMO_TEST_PCH_HEADERS ${VEMO_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# vemo_reuse_pch(<target> <pch target>): <target> uses the shared header of <pch target>. A
# precompiled header only serves compilations with the same command-line definitions, so the choice
# waits until the directory is processed: a target that added definitions of its own goes without.
function(vemo_reuse_pch target pch)
  if(VEMO_TOOLS_PCH)
    # A deferred call reads variables when it runs, so the names are spelled into it now.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL vemo_finish_pch [[${target}]] [[${pch}]])")
  endif()
endfunction()
function(vemo_finish_pch target pch)
  get_target_property(defs ${target} COMPILE_DEFINITIONS)
  if(NOT defs)
    target_precompile_headers(${target} REUSE_FROM ${pch})
  endif()
endfunction()

if(VEMO_TOOLS_PCH)
  file(WRITE ${PROJECT_BINARY_DIR}/vemo_pch.cpp "// Carries the shared precompiled header.\n")
  add_library(vemo_pch OBJECT ${PROJECT_BINARY_DIR}/vemo_pch.cpp)
  target_link_libraries(vemo_pch PRIVATE Boost::headers nlohmann_json::nlohmann_json fmt::fmt)
  target_compile_options(vemo_pch PRIVATE ${VEMO_WARNINGS})
  target_precompile_headers(vemo_pch PRIVATE ${VEMO_PCH_HEADERS})
endif()

# vemo_add_library(<name> ALIAS <alias> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
function(vemo_add_library name)
  cmake_parse_arguments(ARG "" "ALIAS" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  add_library(vemo_tools::${ARG_ALIAS} ALIAS ${name})
  # Installed, the target keeps the name users link in the build tree: vemo_tools::<alias>.
  set_target_properties(${name} PROPERTIES EXPORT_NAME ${ARG_ALIAS})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  # The public headers are coroutine code: a consumer needs C++20 too.
  target_compile_features(${name} PUBLIC cxx_std_20)
  target_compile_options(${name} PRIVATE ${VEMO_WARNINGS} ${VEMO_FUZZ_COVERAGE})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  vemo_reuse_pch(${name} vemo_pch)
  set_property(GLOBAL APPEND PROPERTY VEMO_TOOLS_LIBRARIES ${name})
endfunction()

# vemo_optional_component(<alias> <option>): component vemo_tools::<alias> is only usable with
# <option> ON. With it OFF the target may still exist (a stand-in that throws ImportError, so that
# code naming it links), but an installed package reports the component missing.
function(vemo_optional_component alias option)
  set_property(GLOBAL APPEND PROPERTY VEMO_TOOLS_OPTIONAL_COMPONENTS "${alias}=${option}")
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
  vemo_reuse_pch(${name} vemo_test_pch)
  # Listing the cases when ctest starts, not after every link, keeps sanitizer builds quicker.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
endfunction()

# vemo_threads_tests(<executable> <case>...): these cases drive an io_context (or several) from
# several threads. They also carry the label `threads`, and the target `vemo_threads_tests` builds
# their executable, so a ThreadSanitizer build can build and run just them. The case list is known
# only once CTest has discovered it, so the labels are set by a file CTest reads after discovery.
function(vemo_threads_tests exe)
  if(NOT TARGET vemo_threads_tests)
    add_custom_target(vemo_threads_tests)
  endif()
  add_dependencies(vemo_threads_tests ${exe})
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${exe}_threads_labels.cmake)
  file(WRITE ${labels_file} "set_tests_properties(${ARGN} PROPERTIES LABELS \"unit;threads\")\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
endfunction()
