set(vemo_interpreter_tests
  ${CMAKE_CURRENT_LIST_DIR}/code_interpreter_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sandbox_code_interpreter_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tools_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/inference_test.cpp)
vemo_add_test(interpreter_tests SOURCES ${vemo_interpreter_tests} LIBS vemo_tools::interpreter vemo_tools::vemo_core)

# A run against a real python3 process.
vemo_add_test(interpreter_live_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/interpreter_live_test.cpp
  LIBS vemo_tools::interpreter vemo_test_local_python LABELS slow TIMEOUT 300)

# Deriving from the deprecated base warns at the deriving line; deriving from the sandbox
# interpreter compiles without any warning.
string(REPLACE ";" "|" vemo_implicit_includes "${CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES}")
set(vemo_interpreter_compile_check
  ${CMAKE_COMMAND} -DCXX=${CMAKE_CXX_COMPILER} -DROOT=${PROJECT_SOURCE_DIR}
  "-DINCLUDES=$<JOIN:$<TARGET_PROPERTY:vemo_tools_interpreter,INTERFACE_INCLUDE_DIRECTORIES>,|>"
  "-DIMPLICIT=${vemo_implicit_includes}")
add_test(NAME interpreter.DeprecatedBaseWarnsAtCompileTime
  COMMAND ${vemo_interpreter_compile_check}
    -DSOURCE=${CMAKE_CURRENT_LIST_DIR}/compile/deprecated_subclass.cpp -DEXPECT=fail
    "-DMATCH=deprecated_subclass\\.cpp:6:[0-9]+: error: [^\n]*BaseCodeInterpreter[^\n]* is deprecated: This class subclasses BaseCodeInterpreter, which is deprecated and will be merged into SandboxCodeInterpreter\\. Subclass or use SandboxCodeInterpreter instead\\."
    -P ${CMAKE_CURRENT_LIST_DIR}/check_compile.cmake)
add_test(NAME interpreter.SandboxSubclassCompilesClean
  COMMAND ${vemo_interpreter_compile_check}
    -DSOURCE=${CMAKE_CURRENT_LIST_DIR}/compile/sandbox_subclass.cpp -DEXPECT=pass
    -P ${CMAKE_CURRENT_LIST_DIR}/check_compile.cmake)
set_tests_properties(interpreter.DeprecatedBaseWarnsAtCompileTime interpreter.SandboxSubclassCompilesClean
  PROPERTIES LABELS unit TIMEOUT 120)
