include(CMakePackageConfigHelpers)

install(TARGETS SVApi SVApiC EXPORT SVApiTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY include/svapi DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT SVApiTargets NAMESPACE SVApi:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/SVApi)

configure_package_config_file(cmake/SVApiConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/SVApiConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/SVApi)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/SVApiConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/SVApiConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/SVApiConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/SVApi)

# Relocatable: the prefix is found from where the .pc file lies.
file(RELATIVE_PATH SVAPI_PC_UP "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig" "${CMAKE_INSTALL_PREFIX}")
foreach(pc svapi svapic)
  configure_file(cmake/${pc}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
