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
  # The same for the option types of the provider layers, the HTTP client's request, the retry helpers
  # and the model invoker.
  set(vemo_braced_layer_command ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only -I${PROJECT_SOURCE_DIR}
    ${CMAKE_CURRENT_LIST_DIR}/braced_layer_options.cpp)
  add_test(NAME braced_options.layers.named COMMAND ${vemo_braced_layer_command})
  set_tests_properties(braced_options.layers.named PROPERTIES LABELS unit TIMEOUT 300)
  foreach(vemo_case E2B_RUN_CODE OPENSANDBOX_RUN_CODE AWS_INVOKE MCP_HTTP HTTP_REQUEST RETRY INVOKE)
    string(TOLOWER ${vemo_case} vemo_row)
    add_test(NAME braced_options.layers.${vemo_row} COMMAND ${vemo_braced_layer_command} -DBRACED_${vemo_case})
    set_tests_properties(braced_options.layers.${vemo_row} PROPERTIES
      PASS_REGULAR_EXPRESSION "array used as initializer" LABELS unit TIMEOUT 300)
  endforeach()
endif()
