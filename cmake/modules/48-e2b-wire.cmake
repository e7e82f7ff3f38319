# The E2B wire clients live in the E2B layer (vemo_tools::sdk_e2b) and speak through the HTTP client.
if(TARGET vemo_tools_sdk_e2b)
  target_link_libraries(vemo_tools_sdk_e2b PUBLIC vemo_tools::http OpenSSL::Crypto)
endif()
