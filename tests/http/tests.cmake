# A local HTTP/1.1 and TLS server the client tests and other areas' tests talk to.
add_library(vemo_test_http_server STATIC ${CMAKE_CURRENT_LIST_DIR}/test_server.cpp
            ${CMAKE_CURRENT_LIST_DIR}/peer_reads.cpp)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/peer_reads.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON
                            SKIP_PRECOMPILE_HEADERS ON)
target_compile_options(vemo_test_http_server PRIVATE ${VEMO_WARNINGS})
target_link_libraries(vemo_test_http_server PUBLIC vemo_tools::http vemo_test_main OpenSSL::SSL OpenSSL::Crypto)
vemo_reuse_pch(vemo_test_http_server vemo_test_pch)

file(GLOB vemo_http_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
vemo_add_test(http_tests SOURCES ${vemo_http_tests} LIBS vemo_tools::http vemo_test_http_server)

vemo_threads_tests(http_tests
  HttpThreads.ManyRequestsOnAFourThreadIoContext
  HttpThreads.RequestsTakeThePlacesOfRestsFromEveryThread
  HttpClientSharing.OneClientServesSeveralThreadsAndIoContexts
  HttpPoolLifetime.IdleConnectionsCloseWithTheirIoContext)
