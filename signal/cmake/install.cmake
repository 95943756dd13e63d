# Installs libsigvox.so with its header, a CMake package (find_package(sigvox) gives
# sigvox::sigvox) and a pkg-config file, all in the "sigvox" component; release 2.6.0.0's
# libsigvox_2600.so beside it (sigvox::sigvox_2600 in the same package, sigvox_2600.pc).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS sigvox EXPORT sigvoxTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT sigvox
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT sigvox)
install(TARGETS sigvox_2600 EXPORT sigvoxTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT sigvox)
install(EXPORT sigvoxTargets NAMESPACE sigvox:: FILE sigvoxTargets.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/sigvox COMPONENT sigvox)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/sigvoxConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/sigvoxConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/sigvox)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/sigvoxConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/sigvoxConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/sigvoxConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/sigvox COMPONENT sigvox)

# Relocatable: the prefix is found from where the .pc file lies, so `cmake --install --prefix`
# anywhere gives a working file.
file(RELATIVE_PATH SIGVOX_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" SIGVOX_PC_TO_PREFIX "${SIGVOX_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/sigvox.pc.in ${CMAKE_CURRENT_BINARY_DIR}/sigvox.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/sigvox.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT sigvox)
configure_file(${CMAKE_CURRENT_LIST_DIR}/sigvox_2600.pc.in ${CMAKE_CURRENT_BINARY_DIR}/sigvox_2600.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/sigvox_2600.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT sigvox)
