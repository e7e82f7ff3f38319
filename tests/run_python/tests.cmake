# The scripted and the real run-python servers are node programs: the whole executable is a peer test.
if(VEMO_TOOLS_WITH_RUN_PYTHON)
  vemo_add_test(run_python_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/pydantic_executor_sandbox_test.cpp
    LIBS vemo_tools::run_python LABELS peer TIMEOUT 180)
  vemo_threads_tests(run_python_tests RunPythonFake.RunsFromSeveralThreadsTakeTurns)
else()
  vemo_add_test(run_python_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/run_python_disabled_test.cpp
    LIBS vemo_tools::run_python)
endif()

# Using the deprecated class warns at the caller's line; including its header alone does not. The
# compile check and its include directories are those of the interpreter's tests (a superset of ours).
if(NOT DEFINED vemo_interpreter_compile_check)
  message(FATAL_ERROR "tests/interpreter/tests.cmake must define vemo_interpreter_compile_check first")
endif()
add_test(NAME run_python.DeprecatedSandboxWarnsAtCompileTime
  COMMAND ${vemo_interpreter_compile_check}
    -DSOURCE=${CMAKE_CURRENT_LIST_DIR}/compile/deprecated_sandbox.cpp -DEXPECT=fail
    "-DMATCH=deprecated_sandbox\\.cpp:8:[0-9]+: error: [^\n]*PydanticExecutorSandbox[^\n]* is deprecated: PydanticExecutorSandbox is deprecated: its upstream engine 'jsr:@pydantic/mcp-run-python' was archived read-only on 2026-01-30\\. Use E2BSandbox, OpenSandbox, or BedrockAgentCoreSandbox instead\\."
    -P ${PROJECT_SOURCE_DIR}/tests/interpreter/check_compile.cmake)
add_test(NAME run_python.HeaderAloneCompilesClean
  COMMAND ${vemo_interpreter_compile_check}
    -DSOURCE=${CMAKE_CURRENT_LIST_DIR}/compile/header_alone.cpp -DEXPECT=pass
    -P ${PROJECT_SOURCE_DIR}/tests/interpreter/check_compile.cmake)
set_tests_properties(run_python.DeprecatedSandboxWarnsAtCompileTime run_python.HeaderAloneCompilesClean
  PROPERTIES LABELS unit TIMEOUT 120)
