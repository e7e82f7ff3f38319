# Install rules and the package configuration: find_package(vemo_tools CONFIG COMPONENTS ...) gives
# the same vemo_tools::<component> targets as the build tree. Only the libraries and their headers
# are installed; tests, their peers and fixtures, examples and benchmarks never are.
include(CMakePackageConfigHelpers)

get_property(vemo_libraries GLOBAL PROPERTY VEMO_TOOLS_LIBRARIES)
get_property(vemo_optional GLOBAL PROPERTY VEMO_TOOLS_OPTIONAL_COMPONENTS)

# Every optional component whose option is off ("alias=OPTION"), built as a stand-in or not at all;
# the package's components are the other exported targets.
set(vemo_compiled_out "")
set(vemo_compiled_out_aliases "")
foreach(entry IN LISTS vemo_optional)
  string(REPLACE "=" ";" pair "${entry}")
  list(GET pair 0 alias)
  list(GET pair 1 option)
  if(NOT ${option})
    list(APPEND vemo_compiled_out "${entry}")
    list(APPEND vemo_compiled_out_aliases ${alias})
  endif()
endforeach()
set(vemo_components "")
foreach(lib IN LISTS vemo_libraries)
  get_target_property(component ${lib} EXPORT_NAME)
  if(NOT component IN_LIST vemo_compiled_out_aliases)
    list(APPEND vemo_components ${component})
  endif()
endforeach()

set(vemo_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/vemo_tools)

install(TARGETS ${vemo_libraries} EXPORT vemo_toolsTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
foreach(dir vemo_tools vemo_core vemo_inference)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${dir} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    FILES_MATCHING PATTERN "*.hpp")
endforeach()
install(EXPORT vemo_toolsTargets NAMESPACE vemo_tools:: DESTINATION ${vemo_package_dir})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vemo_toolsConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vemo_toolsConfig.cmake
  INSTALL_DESTINATION ${vemo_package_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vemo_toolsConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vemo_toolsConfig.cmake ${PROJECT_BINARY_DIR}/vemo_toolsConfigVersion.cmake
  DESTINATION ${vemo_package_dir})
