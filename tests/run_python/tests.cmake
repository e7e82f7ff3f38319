# The scripted and the real run-python servers are node programs: the whole executable is a peer test.
vemo_add_test(run_python_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/pydantic_executor_sandbox_test.cpp
  LIBS vemo_tools::run_python vemo_tools::vemo_core LABELS peer TIMEOUT 180)
