include(CMakePackageConfigHelpers)

install(TARGETS SVApi SVApiC EXPORT SVApiTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY include/svapi DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT SVApiTargets NAMESPACE SVApi:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/SVApi)

configure_package_config_file(cmake/SVApiConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/SVApiConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/SVApi)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/SVApiConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/SVApiConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/SVApiConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/SVApi)

# Relocatable: the prefix is found from where the .pc file lies, one ".." for
# each folder of LIBDIR/pkgconfig below the prefix (so the same files hold for
# `cmake --install --prefix` anywhere). An absolute LIBDIR fixes the prefix.
foreach(_svapi_dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_svapi_dir}}")
    set(SVAPI_PC_${_svapi_dir} "${CMAKE_INSTALL_${_svapi_dir}}")
  else()
    set(SVAPI_PC_${_svapi_dir} "\${prefix}/${CMAKE_INSTALL_${_svapi_dir}}")
  endif()
endforeach()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(SVAPI_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  set(SVAPI_PC_PREFIX "\${pcfiledir}")
  string(REPLACE "/" ";" _svapi_pc_folders "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
  foreach(_svapi_folder IN LISTS _svapi_pc_folders)
    if(NOT _svapi_folder STREQUAL "" AND NOT _svapi_folder STREQUAL ".")
      string(APPEND SVAPI_PC_PREFIX "/..")
    endif()
  endforeach()
endif()
foreach(pc svapi svapic)
  configure_file(cmake/${pc}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

# Without sv-sim-server in the build, installing its component says so and
# fails, rather than installing nothing.
if(NOT SVAPI_BUILD_SIM_SERVER)
  install(CODE "message(FATAL_ERROR \"sv-sim-server was not built: configure with -DSVAPI_BUILD_SIM_SERVER=ON and build again\")"
    COMPONENT sim-server EXCLUDE_FROM_ALL)
endif()
