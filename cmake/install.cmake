# What `cmake --install` puts under the prefix: the shared library with its SONAME and
# version links, the public header with the version header beside it, a
# pkg-config file and a CMake package whose target is norvane_db::norvane_db. Hosts link
# the library alone: everything it uses is linked in.
include(CMakePackageConfigHelpers)

install(TARGETS norvane_db EXPORT norvane_db_targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/norvane_db.h ${PROJECT_SOURCE_DIR}/include/norvane_db_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# pkg-config: written when installing, with the prefix of that install (`cmake --install
# --prefix` too) as a plain path, so that the flags a host gets name the installed files
# directly, without "../.." steps. The rest of the file is filled in at configure time.
set(NORVANE_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(NORVANE_PC_PREFIX "@NORVANE_PC_PREFIX@")
configure_file(${CMAKE_CURRENT_LIST_DIR}/norvane_db.pc.in ${PROJECT_BINARY_DIR}/norvane_db.pc.in @ONLY)
install(CODE "set(NORVANE_PC_DIR \"${PROJECT_BINARY_DIR}\")")
install(CODE [[
  set(NORVANE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  cmake_path(ABSOLUTE_PATH NORVANE_PC_PREFIX NORMALIZE)
  string(REGEX REPLACE "(.)/+$" "\\1" NORVANE_PC_PREFIX "${NORVANE_PC_PREFIX}")
  configure_file("${NORVANE_PC_DIR}/norvane_db.pc.in" "${NORVANE_PC_DIR}/norvane_db.pc" @ONLY)
]])
install(FILES ${PROJECT_BINARY_DIR}/norvane_db.pc DESTINATION ${NORVANE_PKGCONFIG_DIR})

set(NORVANE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/norvane_db)
install(EXPORT norvane_db_targets NAMESPACE norvane_db:: FILE norvane_db-targets.cmake
  DESTINATION ${NORVANE_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/norvane_db-config.cmake.in
  ${PROJECT_BINARY_DIR}/norvane_db-config.cmake INSTALL_DESTINATION ${NORVANE_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/norvane_db-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/norvane_db-config.cmake ${PROJECT_BINARY_DIR}/norvane_db-config-version.cmake
  DESTINATION ${NORVANE_CMAKE_DIR})
