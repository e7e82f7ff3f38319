file(GLOB vemo_http_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
vemo_add_test(http_tests
  SOURCES ${vemo_http_tests} ${CMAKE_CURRENT_LIST_DIR}/test_server.cpp
  LIBS vemo_tools::http OpenSSL::SSL OpenSSL::Crypto)
