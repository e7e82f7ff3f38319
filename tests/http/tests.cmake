# A local HTTP/1.1 and TLS server the client tests and other areas' tests talk to.
add_library(vemo_test_http_server STATIC ${CMAKE_CURRENT_LIST_DIR}/test_server.cpp)
target_compile_options(vemo_test_http_server PRIVATE ${VEMO_WARNINGS})
target_link_libraries(vemo_test_http_server PUBLIC vemo_tools::http vemo_test_main OpenSSL::SSL OpenSSL::Crypto)
vemo_reuse_pch(vemo_test_http_server vemo_test_pch)

file(GLOB vemo_http_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
vemo_add_test(http_tests SOURCES ${vemo_http_tests} LIBS vemo_tools::http vemo_test_http_server)

# The cases that run an io_context (or several) on several threads also carry the label `threads`,
# so that they can be run alone under ThreadSanitizer. The test list is known only once CTest has
# discovered it, so the labels are set by a file CTest reads after the discovered tests.
set(vemo_http_thread_tests
  HttpThreads.ManyRequestsOnAFourThreadIoContext
  HttpClientSharing.OneClientServesSeveralThreadsAndIoContexts
  HttpPoolLifetime.IdleConnectionsCloseWithTheirIoContext)
set(vemo_http_labels_file ${CMAKE_CURRENT_BINARY_DIR}/http_tests_thread_labels.cmake)
file(WRITE ${vemo_http_labels_file}
  "set_tests_properties(${vemo_http_thread_tests} PROPERTIES LABELS \"unit;threads\")\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${vemo_http_labels_file})
