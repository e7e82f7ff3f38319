# The E2B wire clients live in the E2B layer (vemo_tools::sdk_e2b): they speak through the HTTP
# client and hand template build logs to the host's logging.
if(TARGET vemo_tools_sdk_e2b)
  target_link_libraries(vemo_tools_sdk_e2b PUBLIC vemo_tools::http vemo_tools::vemo_core OpenSSL::Crypto)
endif()
