# What `cmake --install` puts under the prefix: the shared library with its SONAME and
# version links, the public header with the generated version header beside it, a
# pkg-config file and a CMake package whose target is norvane_db::norvane_db. Hosts link
# the library alone: everything it uses is linked in.
include(CMakePackageConfigHelpers)

install(TARGETS norvane_db EXPORT norvane_db_targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/norvane_db.h ${PROJECT_BINARY_DIR}/include/norvane_db_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# pkg-config: the prefix is found from the .pc file's own place, so an install under
# another --prefix than the configured one still points at itself.
set(NORVANE_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH NORVANE_PC_TO_PREFIX /prefix/${NORVANE_PKGCONFIG_DIR} /prefix)
configure_file(${CMAKE_CURRENT_LIST_DIR}/norvane_db.pc.in ${PROJECT_BINARY_DIR}/norvane_db.pc @ONLY)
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
