vemo_add_test(langchain_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/langchain_test.cpp LIBS vemo_tools::langchain)
