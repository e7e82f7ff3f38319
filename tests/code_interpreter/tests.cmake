file(GLOB vemo_core_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
list(FILTER vemo_core_tests EXCLUDE REGEX "(_live|_surface)_test\\.cpp$")
vemo_add_test(core_tests SOURCES ${vemo_core_tests} LIBS vemo_tools::core)

# The umbrella header alone, linked against the core target and nothing else.
vemo_add_test(core_surface_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/package_surface_test.cpp LIBS vemo_tools::core)

# A code-execution sandbox backed by a local python3 process, for tests of this and later areas.
add_library(vemo_test_local_python STATIC ${CMAKE_CURRENT_LIST_DIR}/local_python_sandbox.cpp)
target_include_directories(vemo_test_local_python PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_options(vemo_test_local_python PRIVATE ${VEMO_WARNINGS})
target_link_libraries(vemo_test_local_python PUBLIC vemo_tools::core PRIVATE vemo_test_main)
vemo_reuse_pch(vemo_test_local_python vemo_test_pch)

file(GLOB vemo_core_live_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_live_test.cpp)
vemo_add_test(core_live_tests SOURCES ${vemo_core_live_tests} LIBS vemo_test_local_python LABELS slow TIMEOUT 600)

# GCC 12 refuses a braced options temporary in a co_await (options_guard.hpp) and takes the options
# named first: the compiler itself, on one source with three shapes of the call.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  set(vemo_braced_options_command ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only -I${PROJECT_SOURCE_DIR}
    ${CMAKE_CURRENT_LIST_DIR}/braced_options.cpp)
  add_test(NAME braced_options.named COMMAND ${vemo_braced_options_command})
  add_test(NAME braced_options.braced COMMAND ${vemo_braced_options_command} -DBRACED)
  add_test(NAME braced_options.typed COMMAND ${vemo_braced_options_command} -DTYPED)
  set_tests_properties(braced_options.braced braced_options.typed PROPERTIES
    PASS_REGULAR_EXPRESSION "array used as initializer")
  set_tests_properties(braced_options.named braced_options.braced braced_options.typed PROPERTIES LABELS unit TIMEOUT 300)
  # Every type of guarded_types.txt, in the call that takes it: named first, every call compiles
  # (guarded_types.named); braced, each is refused in its own coroutine. One compile (a few when GCC
  # gives up part way: see compile_refused.cmake) makes all the refusals, and fails on any other
  # error (guarded_types.braced); one test per type finds its own refusal among them.
  set(vemo_guarded_list ${CMAKE_CURRENT_LIST_DIR}/guarded_types.txt)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${vemo_guarded_list})
  include(${CMAKE_CURRENT_LIST_DIR}/guarded_types.cmake)
  set(vemo_guarded_source ${CMAKE_CURRENT_BINARY_DIR}/guarded_calls.cpp)
  vemo_write_guarded_calls(${vemo_guarded_list} ${vemo_guarded_source} vemo_guarded_closing_lines)
  set(vemo_guarded_command ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only -I${PROJECT_SOURCE_DIR} ${vemo_guarded_source})
  set(vemo_guarded_log ${CMAKE_CURRENT_BINARY_DIR}/guarded_calls_braced.log)
  add_test(NAME guarded_types.named COMMAND ${vemo_guarded_command})
  add_test(NAME guarded_types.braced
           COMMAND ${CMAKE_COMMAND} -DLOG=${vemo_guarded_log} -P ${CMAKE_CURRENT_LIST_DIR}/compile_refused.cmake
                   -- ${vemo_guarded_command} -DBRACED)
  set_tests_properties(guarded_types.named guarded_types.braced PROPERTIES LABELS unit TIMEOUT 300)
  set_tests_properties(guarded_types.braced PROPERTIES FIXTURES_SETUP guarded_braced)
  vemo_read_guarded_types(${vemo_guarded_list} vemo_guarded)
  foreach(vemo_type vemo_line IN ZIP_LISTS vemo_guarded_types vemo_guarded_closing_lines)
    string(REPLACE "::" "." vemo_row ${vemo_type})
    add_test(NAME guarded_types.braced.${vemo_row} COMMAND ${CMAKE_COMMAND} -E cat ${vemo_guarded_log})
    set_tests_properties(guarded_types.braced.${vemo_row} PROPERTIES
      PASS_REGULAR_EXPRESSION "guarded_calls\\.cpp:${vemo_line}:[0-9]+: error: array used as initializer"
      FIXTURES_REQUIRED guarded_braced LABELS unit)
  endforeach()
endif()

# guarded_types.txt, the README's list of guarded types and the guards in the headers are the same
# types; with any compiler. The check itself: each fixture must fail, for its own reason.
set(vemo_guarded_check ${CMAKE_CURRENT_LIST_DIR}/check_guarded_types.cmake)
add_test(NAME guarded_types.listed
         COMMAND ${CMAKE_COMMAND} -DLIST=${CMAKE_CURRENT_LIST_DIR}/guarded_types.txt -DREADME=${PROJECT_SOURCE_DIR}/README.md
                 -DROOT=${PROJECT_SOURCE_DIR} -P ${vemo_guarded_check})
set_tests_properties(guarded_types.listed PROPERTIES LABELS unit)
set(vemo_guarded_fixtures ${CMAKE_CURRENT_LIST_DIR}/guarded_fixtures)
foreach(row IN ITEMS "readme_missing|options_args.txt|README_options.md|tree|the README does not list `Args`"
                     "readme_extra|options_args.txt|README_all_three.md|tree|the README lists `Plain`"
                     "unlisted|options.txt|README_options.md|tree|Args has VEMO_TOOLS_NAME_OPTIONS_FIRST but is not listed"
                     "unguarded|all_three.txt|README_all_three.md|tree|Plain: listed in all_three.txt, but no struct there has"
                     "nested|options.txt|README_options.md|nested|VEMO_TOOLS_NAME_OPTIONS_FIRST outside a namespace-scope struct")
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 fixture)
  list(GET row 1 list)
  list(GET row 2 readme)
  list(GET row 3 root)
  list(GET row 4 reason)
  add_test(NAME guarded_types.CheckRejects.${fixture}
           COMMAND ${CMAKE_COMMAND} -DLIST=${vemo_guarded_fixtures}/${list} -DREADME=${vemo_guarded_fixtures}/${readme}
                   -DROOT=${vemo_guarded_fixtures}/${root} -P ${vemo_guarded_check})
  set_tests_properties(guarded_types.CheckRejects.${fixture} PROPERTIES LABELS unit PASS_REGULAR_EXPRESSION "${reason}")
endforeach()
